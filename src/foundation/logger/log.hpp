// The process-wide logger: a message with {{name}} placeholders followed by name/value pairs,
// written as one YAML-like record to standard error or to a size-rotated log file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "foundation/logger/value.hpp"

namespace halyx::logger {

// The `logging` section of the server configuration.
struct LogConfig {
  std::string path;   // log directory; empty means standard error
  int64_t split = 0;  // rotation size in bytes; 0 or less means 10 MiB
  int64_t keep = 0;   // archive bound; 0 or less means 10
  bool debug = false; // a permission failure on the directory is an error instead of a fall-back
  uint8_t trace = 0;  // default call-stack capture: 0 none, 1 the caller, 2 all frames
};

void logValues(std::string_view msg, std::span<const LogValue> args);

template <class... A>
void Log(std::string_view msg, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    logValues(msg, {});
  } else {
    const LogValue values[] = {toLogValue(args)...};
    logValues(msg, values);
  }
}

// Sets up the sink from the configuration (absent: debug on, everything else empty); the
// directory path is made absolute and written back.
Status InitLogging(LogConfig* config);

// Blocks until every record logged so far has been written.
void FlushLogs();

// While one is open on a thread (around the handling of one message), the records the thread logs
// share one clock read and time stamp, and reach the log writer together, in one hand-over, when
// the outermost closes. Nested ones change nothing.
class Burst {
 public:
  Burst();
  ~Burst();
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;
};

}  // namespace halyx::logger

namespace halyx {
using logger::Log;
}
