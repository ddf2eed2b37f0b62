// A request body kept in a temporary file instead of memory: large uploads are written here as
// they arrive and read back in small windows, so many of them at once cost little memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halyx::http {

class BodySpool {
 public:
  // An empty spool in a new unnamed file in `dir`: nothing is left behind when it is dropped,
  // even by a crash.
  static Result<BodySpool> create(const std::string& dir);

  BodySpool(BodySpool&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  BodySpool& operator=(BodySpool&& other) noexcept;
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool();

  // Appends bytes at the end (blocking file work: callers run it off the I/O threads).
  Status append(std::string_view bytes);
  uint64_t size() const { return size_; }
  // Up to `n` bytes from `offset` (fewer at the end).
  Result<std::string> read(uint64_t offset, size_t n) const;
  // Copies the bytes [offset, offset + n) to the end of the file open on `outFd`, without
  // passing them through this process's memory where the system allows it.
  Status copyTo(uint64_t offset, uint64_t n, int outFd) const;

 private:
  explicit BodySpool(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace halyx::http
