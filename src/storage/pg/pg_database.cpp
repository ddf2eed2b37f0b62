/*
 * Turns the embedded schema files into ordered migrations and opens a pool whose database has them
 * applied. The files are ordered before connecting, so a set that cannot be ordered fails without
 * touching the server.
 */
#include "storage/pg/pg_database.hpp"

#include <cstddef>
#include <string_view>

namespace halyx::storage {

namespace pg_embedded {
struct File {
  std::string_view name;
  std::string_view bytes;
};
extern const File kFiles[];
extern const size_t kFileCount;
}  // namespace pg_embedded

Result<std::vector<pg::Migration>> schemaMigrations() {
  std::vector<pg::MigrationFile> files;
  for (size_t i = 0; i < pg_embedded::kFileCount; ++i)
    files.push_back({pg_embedded::kFiles[i].name, pg_embedded::kFiles[i].bytes});
  return pg::orderMigrations(files);
}

Result<PgPool> openPgDatabase(const pg::ConnectOptions& options, int poolSize, pg::MigrationReport* report) {
  auto migrations = schemaMigrations();
  if (!migrations) return fail(migrations.error());
  auto pool = pg::Pool::open(options, poolSize);
  if (!pool) return fail(pool.error());
  auto applied = pg::applyMigrations(**pool, *migrations);
  // The caller gets a pool only with the schema in place: on failure it is closed here and
  // `report` is left untouched.
  if (!applied) {
    (*pool)->close();
    return fail(applied.error());
  }
  if (report) *report = std::move(*applied);
  return pool;
}

}  // namespace halyx::storage
