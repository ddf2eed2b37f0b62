// The rows of one PostgreSQL query, read in text form; the result is freed with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct pg_result;

namespace halyx::pg {

class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);
  ~Rows();
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int size() const;
  bool empty() const { return size() == 0; }
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t affected() const;

  bool isNull(int row, int col) const;
  // The column's text; empty for NULL.
  std::string_view text(int row, int col) const;
  // The column as a 64-bit integer (bigint, integer, or boolean as 0/1); 0 for NULL.
  int64_t integer(int row, int col) const;
  bool boolean(int row, int col) const;
  // A bytea column's bytes.
  Result<std::string> bytes(int row, int col) const;

 private:
  pg_result* r_ = nullptr;
};

}  // namespace halyx::pg
