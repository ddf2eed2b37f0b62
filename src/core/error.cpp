/*
 * Builds error values whose text already holds the whole chain, while code() walks the stored
 * causes to find a system error code that isPermission() and isNotFound() can test.
 */
#include "core/error.hpp"

#include <cstring>

namespace halyx {

Error Error::wrap(std::string_view outer, const Error& cause) {
  Error e(std::string(outer) + ": " + cause.message());
  // Stores a copy, so the caller's error may go away.
  e.setCause(cause);
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), std::error_code(err, std::generic_category()));
}

std::error_code Error::code() const {
  // Outermost first: an outer code hides those beneath it.
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->code_) return e->code_;
  return {};
}

bool Error::isPermission() const {
  auto c = code();
  return c == std::errc::permission_denied || c == std::errc::operation_not_permitted ||
         c == std::errc::read_only_file_system;
}

bool Error::isNotFound() const { return code() == std::errc::no_such_file_or_directory; }

}  // namespace halyx
