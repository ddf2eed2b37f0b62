/*
 * Builds a whole line in memory, local time stamp first and line breaks in the text escaped, then
 * writes it to standard error.
 */
#include "foundation/logger/plain_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

namespace halyx::logger {

void plainLine(std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n);
  // Values from requests (ids, names) may hold line breaks: one call stays one line.
  for (char c : text) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  // A short write goes on from the first unwritten byte and an interrupted one is repeated; after
  // another error the rest of the line is dropped.
  for (size_t done = 0; done < line.size();) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace halyx::logger
