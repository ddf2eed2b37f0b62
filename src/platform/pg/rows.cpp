/*
 * Owns one libpq result and converts its text-form columns on request. Moving leaves the source
 * null, which PQclear accepts and size and affected treat as empty. Views returned by text point
 * into the result, so they must not outlive the object that owns it.
 */
#include "platform/pg/rows.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <utility>

namespace halyx::pg {

Rows::Rows(pg_result* r) : r_(r) {}
Rows::~Rows() { PQclear(r_); }
Rows::Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}

int Rows::size() const { return r_ ? PQntuples(r_) : 0; }

int64_t Rows::affected() const {
  const char* n = r_ ? PQcmdTuples(r_) : "";
  int64_t v = 0;
  // PQcmdTuples gives an empty string for commands without a count; nothing is parsed then and v
  // stays 0.
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

bool Rows::isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

std::string_view Rows::text(int row, int col) const {
  if (isNull(row, col)) return {};
  return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}

int64_t Rows::integer(int row, int col) const {
  std::string_view t = text(row, col);
  // Booleans arrive as "t" or "f"; "f" does not parse as a number, so it falls through to 0.
  if (t == "t") return 1;
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

bool Rows::boolean(int row, int col) const { return text(row, col) == "t"; }

Result<std::string> Rows::bytes(int row, int col) const {
  if (isNull(row, col)) return std::string();
  size_t n = 0;
  // libpq allocates this buffer, so PQfreemem must free it. The length in n keeps zero bytes
  // inside the data.
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col)), &n);
  if (!raw) return fail("postgres: out of memory reading a bytea column");
  std::string out(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return out;
}

}  // namespace halyx::pg
