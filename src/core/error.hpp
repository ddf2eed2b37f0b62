// Error values: a short text plus an optional wrapped cause that stays inspectable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace halyx {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  // "outer: cause", keeping the cause reachable through cause().
  static Error wrap(std::string_view outer, const Error& cause);
  // An error from a failed system call: "op path: strerror", carrying the errno.
  static Error fromErrno(std::string_view op, std::string_view path, int err);

  const std::string& message() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  void setCause(const Error& cause) { cause_ = std::make_shared<const Error>(cause); }

  // The system error code of this error or of the first wrapped cause that has one.
  std::error_code code() const;
  bool isPermission() const;
  bool isNotFound() const;

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace halyx
