// Copies the rows of the SQLite index into the PostgreSQL tables that mirror it, times turned
// into nanoseconds, and back out into a SQLite index, times in the stores' written form.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "platform/pg/connection.hpp"
#include "platform/sqlite.hpp"

namespace halyx::storage {

// Rows copied; in the caller's transaction on `to`.
Result<int64_t> importIndexRows(sql::Database& from, pg::Connection& to);
// Rows copied into `to` (a new index with its schema), in one transaction there; read in the
// caller's snapshot on `from`.
Result<int64_t> exportIndexRows(pg::Connection& from, sql::Database& to);

}  // namespace halyx::storage
