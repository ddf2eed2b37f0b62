/*
 * Orders migration scripts by number and brings a database up to date with them. applyMigrations
 * keeps one connection throughout, because the advisory lock belongs to its session: it takes the
 * lock, creates the version table if needed, reads what is recorded, then checks or applies each
 * script in the order given. A failure stops the run, but scripts committed before it stay
 * recorded, so a later run skips them.
 */
#include "platform/pg/migrations.hpp"

#include <algorithm>
#include <map>

#include "platform/sha256.hpp"

namespace halyx::pg {
namespace {

constexpr std::string_view kVersionTable = R"SQL(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version bigint PRIMARY KEY,
    name text NOT NULL,
    checksum text NOT NULL,
    applied_at timestamptz NOT NULL DEFAULT now()
))SQL";

// 32 bytes is the whole digest, 64 digits. Stored rows are compared with this form, so a change
// here would make every recorded script look altered.
std::string checksum(std::string_view sql) { return sha256::hexPrefix(sql, 32); }

// The scripts recorded so far: version -> checksum.
Result<std::map<int64_t, std::string>> recorded(Connection& c) {
  auto rows = c.run("SELECT version, checksum FROM schema_migrations ORDER BY version");
  if (!rows) return fail(rows.error());
  std::map<int64_t, std::string> out;
  for (int i = 0; i < rows->size(); ++i) out.emplace(rows->integer(i, 0), std::string(rows->text(i, 1)));
  return out;
}

Status applyOne(Connection& c, const Migration& m) {
  if (auto r = c.run("BEGIN"); !r) return fail(r.error());
  // The script and its version row share this transaction, so neither is kept without the other. A
  // script with its own COMMIT would break that.
  Status st = c.script(m.sql);
  if (st) {
    std::string sum = checksum(m.sql);
    auto r = c.run("INSERT INTO schema_migrations (version, name, checksum) VALUES ($1, $2, $3)",
                   {m.version, std::string_view(m.name), std::string_view(sum)});
    if (!r) st = fail(r.error());
  }
  if (st) {
    if (auto r = c.run("COMMIT"); !r) st = fail(r.error());
  }
  // Also reached when COMMIT itself failed. The result of ROLLBACK is dropped so that the first
  // error is the one reported.
  if (!st) {
    if (c.healthy()) (void)c.run("ROLLBACK");
    return fail(Error::wrap("migration " + m.name + " failed", st.error()));
  }
  return {};
}

}  // namespace

Result<std::vector<Migration>> orderMigrations(const std::vector<MigrationFile>& files) {
  std::vector<Migration> out;
  for (const auto& f : files) {
    std::string_view name = f.fileName;
    if (!name.ends_with(".sql")) continue;
    name.remove_suffix(4);
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // "0001_init" has four digits and gives version 1. The limit of nine keeps std::stoll within
    // range.
    if (digits == 0 || digits > 9) return fail("migration " + std::string(f.fileName) + " has no number");
    out.push_back({std::stoll(std::string(name.substr(0, digits))), std::string(name), f.text});
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // Sorting has put equal numbers side by side, so comparing neighbours finds every duplicate,
  // "1_a" and "0001_b" included.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].version == out[i - 1].version)
      return fail("migrations " + out[i - 1].name + " and " + out[i].name + " have the same number");
  return out;
}

Result<MigrationReport> applyMigrations(Pool& pool, const std::vector<Migration>& migrations) {
  MigrationReport report;
  Status st = pool.withConnection([&](Connection& c) -> Status {
    // Held by this connection's session: released below, or by the server if this process dies.
    if (auto r = c.run("SELECT pg_advisory_lock($1)", {kMigrationLockKey}); !r) return fail(r.error());
    // The early returns leave only this lambda, so each of them still passes the unlock below.
    Status inner = [&]() -> Status {
      if (auto s = c.script(kVersionTable); !s) return s;
      auto done = recorded(c);
      if (!done) return fail(done.error());
      for (const auto& m : migrations) {
        auto it = done->find(m.version);
        if (it != done->end()) {
          if (it->second != checksum(m.sql))
            return fail("migration " + m.name + " was changed after it was applied; add a new migration instead");
        } else {
          if (auto s = applyOne(c, m); !s) return s;
          report.applied.push_back(m.name);
        }
        report.version = m.version;
      }
      // The database may be ahead of the given scripts: with scripts up to 3 and a recorded 5, the
      // report says 5.
      if (!done->empty()) report.version = std::max(report.version, done->rbegin()->first);
      return {};
    }();
    // The connection goes back to the pool with its session alive, so a lock left held would keep
    // other nodes waiting.
    if (c.healthy()) (void)c.run("SELECT pg_advisory_unlock($1)", {kMigrationLockKey});
    return inner;
  });
  if (!st) return fail(st.error());
  return report;
}

}  // namespace halyx::pg
