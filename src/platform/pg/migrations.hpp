// Schema upgrades by numbered scripts. Each runs once, in order of its number, in its own
// transaction with its row in the version table; all of it under an advisory lock, so nodes
// that start together apply each script exactly once and none reads a half-made schema.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/pg/pool.hpp"

namespace halyx::pg {

struct Migration {
  int64_t version = 0;  // from the leading digits of the name: "0001_init.sql" is 1
  std::string name;     // "0001_init"
  std::string_view sql;
};

// The scripts named "NNNN_words.sql", in order of their numbers; an error for a name without
// a number or two scripts of one number.
struct MigrationFile {
  std::string_view fileName;
  std::string_view text;
};
Result<std::vector<Migration>> orderMigrations(const std::vector<MigrationFile>& files);

// The key of the advisory lock the upgrade holds: the same for every node of one database.
inline constexpr int64_t kMigrationLockKey = 0x68616c7978;  // "halyx"

struct MigrationReport {
  std::vector<std::string> applied;  // names run now, in order
  int64_t version = 0;               // the schema's version afterwards
};

// Applies the scripts not yet recorded in schema_migrations. A recorded script whose text has
// changed since is refused: the schema would no longer be what the scripts say.
Result<MigrationReport> applyMigrations(Pool& pool, const std::vector<Migration>& migrations);

}  // namespace halyx::pg
