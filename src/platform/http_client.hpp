// Blocking outbound HTTP over libcurl. Call it from the blocking pool, never an I/O thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace halyx::httpclient {

struct Response {
  long status = 0;
  std::string body;
};

// GET with one overall time limit. A transport failure names the URL without its query, so a
// token in the query never reaches an error text.
Result<Response> get(const std::string& url, std::chrono::milliseconds timeout);

// Escapes a query value (RFC 3986 unreserved characters stay).
std::string queryEscape(std::string_view s);

}  // namespace halyx::httpclient
