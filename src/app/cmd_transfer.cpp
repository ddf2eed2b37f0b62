/*
 * Runs both transfer commands through one helper: importAction and exportAction each hand
 * withDatabase a verb and a storage call, and it does the set-up, closing and reporting around
 * them. The first step that fails ends the run and its error becomes the returned status, so the
 * counts line appears only after a successful transfer.
 */
#include "app/cmd_transfer.hpp"

#include <functional>

#include "app/config.hpp"
#include "app/database_options.hpp"
#include "foundation/checks/checks.hpp"
#include "storage/pg/pg_database.hpp"
#include "storage/pg/pg_transfer.hpp"

namespace halyx {
namespace {

// Loads the configuration, opens the database (bringing its schema up to date) and runs the
// transfer; the counts are printed as one line.
Status withDatabase(const std::string& configPath, std::ostream& out, std::string_view verb,
                    const std::function<Result<storage::TransferCounts>(pg::Pool&)>& transfer) {
  std::optional<Error> err;
  checks::Catch(&err, [&] {
    Config cfg = loadConfig(configPath);
    auto options = databaseOptions(cfg.database);
    // The void cast lets the lambda, which returns nothing, store the error and leave in one
    // statement.
    if (!options) return void(err = options.error());
    auto pool = storage::openPgDatabase(*options, static_cast<int>(cfg.database.pool));
    if (!pool) return void(err = pool.error());
    auto counts = transfer(**pool);
    (*pool)->close();
    // Looked at only after the pool is closed, so a transfer that returns an error closes it too.
    if (!counts) return void(err = counts.error());
    out << verb << " " << counts->sessions << " sessions (" << counts->messages << " messages), " << counts->pieces
        << " reply pieces, " << counts->uploads << " uploads, " << counts->indexRows << " index rows\n";
  });
  // Reached after a stored error as well, so the logs are flushed before either result is
  // returned.
  logger::FlushLogs();
  if (err) return fail(*err);
  return {};
}

}  // namespace

Status importAction(const std::string& configPath, const std::string& fromDir, std::ostream& out) {
  return withDatabase(configPath, out, "imported",
                      [&](pg::Pool& pool) { return storage::importDataDir(pool, fromDir); });
}

Status exportAction(const std::string& configPath, const std::string& toDir, std::ostream& out) {
  return withDatabase(configPath, out, "exported",
                      [&](pg::Pool& pool) { return storage::exportDataDir(pool, toDir); });
}

}  // namespace halyx
