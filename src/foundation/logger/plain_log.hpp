// The plain log on standard error that the HTTP API writes its "[DEBUG]", "[INFO]" and "[ERROR]"
// lines to: each line prefixed with the local date and time ("2025/03/14 09:30:12 ").
#pragma once

#include <string_view>

#include "core/format.hpp"

namespace halyx::logger {

// Writes one line in one write, so lines of concurrent requests never interleave.
void plainLine(std::string_view text);

template <class... A>
void PlainLog(std::string_view format, const A&... args) {
  plainLine(sprintf(format, args...));
}

}  // namespace halyx::logger
