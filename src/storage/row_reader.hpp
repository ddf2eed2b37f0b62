// Reading typed values out of a result row: times in every stored form, NULL handling.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/db_time.hpp"
#include "platform/sqlite.hpp"

namespace halyx::storage {

// A DATETIME column that must not be NULL.
inline Result<text::SysTime> timeColumn(const sql::Row& r, int col, std::string_view name) {
  auto t = r.text(col, name);
  if (!t) return fail(t.error());
  auto parsed = dbtime::parse(*t);
  if (!parsed) return fail(Error::wrap("column " + std::string(name), parsed.error()));
  return parsed;
}

// A DATETIME column that may be NULL.
inline Result<std::optional<text::SysTime>> optionalTimeColumn(const sql::Row& r, int col, std::string_view name) {
  if (r.isNull(col)) return std::optional<text::SysTime>();
  auto t = timeColumn(r, col, name);
  if (!t) return fail(t.error());
  return std::optional<text::SysTime>(*t);
}

// The error SQL gives when a row that must exist does not.
inline Error noRows() { return Error("sql: no rows in result set"); }

}  // namespace halyx::storage
