// The WebSocket upgrade of /ws: which token a request carries, and what is refused before the
// upgrade (with the headers a client needs to try again properly).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/http/http_context.hpp"

namespace halyx {

// The token, first match wins: api_key, cookie t, Authorization, query t.
std::string chooseToken(const http::HttpContext& ctx);

struct Refusal {
  boost::beast::http::status status;
  std::string text;
  std::vector<std::pair<boost::beast::http::field, std::string>> headers;  // what the client needs to retry
};

// What the WebSocket layer refuses before upgrading; nullopt when acceptable.
std::optional<Refusal> refuseUpgrade(const http::Request& req);

}  // namespace halyx
