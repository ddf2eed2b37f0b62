/*
 * Runs SQLite's own integrity check over a database file and returns each outcome, failures
 * included, as text.
 */
#include "support/database_check.hpp"

#include "platform/sqlite.hpp"

namespace halyx::testing {

std::string integrityOf(const std::filesystem::path& database) {
  auto db = sql::Database::open(database.string());
  if (!db) return "cannot open: " + db.error().message();
  std::string result;
  auto checked = (*db)->query("PRAGMA integrity_check", {}, [&](const sql::Row& r) {
    // Problem rows are joined by newlines, with none before the first.
    result += (result.empty() ? "" : "\n") + r.textOrEmpty(0);
    return Status{};
  });
  return checked ? result : "cannot check: " + checked.error().message();
}

}  // namespace halyx::testing
