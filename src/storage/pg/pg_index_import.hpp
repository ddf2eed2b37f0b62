// Copies the rows of the SQLite index into the PostgreSQL tables that mirror it, times turned
// into nanoseconds.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "platform/pg/connection.hpp"
#include "platform/sqlite.hpp"

namespace halyx::storage {

// Rows copied; in the caller's transaction on `to`.
Result<int64_t> importIndexRows(sql::Database& from, pg::Connection& to);

}  // namespace halyx::storage
