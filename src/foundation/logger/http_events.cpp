/*
 * Builds the set of callbacks through which the HTTP server reports failed handlers and failed
 * connections, each turned into one log record with the error text.
 */
#include "foundation/logger/http_events.hpp"

#include "foundation/logger/log.hpp"

namespace halyx::logger {

http::ServerEvents loggedHttpEvents() {
  return {
      .handlerFailed =
          [](std::string_view pattern, std::string_view what) {
            Log("HTTP: handler for {{pattern}} failed: {{e}}", "pattern", pattern, "e", what);
          },
      .connectionFailed = [](std::string_view what) { Log("HTTP: connection failed: {{e}}", "e", what); },
  };
}

}  // namespace halyx::logger
