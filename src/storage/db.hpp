// The hub's SQLite database: opened once at start-up with its whole schema.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/sqlite.hpp"

namespace halyx::storage {

using DB = std::shared_ptr<sql::Database>;

// Creates the directory, opens the pool, asks for WAL and runs the schema script.
Result<DB> InitDB(const std::string& path);

// The schema script, every statement "IF NOT EXISTS".
extern const char* const kSchema;

}  // namespace halyx::storage
