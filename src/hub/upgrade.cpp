/*
 * Answers two separate questions about one HTTP request: which credential it carries, and whether
 * the WebSocket handshake can go on. Neither function keeps state, and chooseToken picks a token
 * without checking that it is valid. refuseUpgrade tests method, headers and origin in turn and
 * returns at the first failure, so a request with several faults hears of one.
 */
#include "hub/upgrade.hpp"

#include <algorithm>

#include "auth/token.hpp"
#include "core/format.hpp"
#include "foundation/logger/log.hpp"

namespace halyx {

namespace beast = boost::beast;
using bhttp_status = beast::http::status;

namespace {

// Whether the comma-separated header value lists the token (case-insensitive), as in
// "Connection: keep-alive, Upgrade".
bool hasToken(std::string_view header, std::string_view token) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // Without a comma the rest becomes empty, which ends the loop; blank items, as in "a,,b", are
    // skipped.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t first = item.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    // The sizes are compared first because std::equal gets no end for token and would read past a
    // shorter one.
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) { return ::tolower(a) == ::tolower(b); }))
      return true;
  }
  return false;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ::tolower);
  return out;
}

}  // namespace

// An empty value falls through to the next source. Query and cookie values get the "Bearer "
// prefix, while an Authorization header is returned as sent, whatever its scheme; with no source
// the result is empty.
std::string chooseToken(const http::HttpContext& ctx) {
  if (std::string key = ctx.query("api_key"); !key.empty()) {
    Log("handleWebSocket: using API Key authentication");
    return "Bearer " + key;
  }
  if (auto t = ctx.cookie("t"); t && !t->empty()) {
    Log("handleWebSocket: using cookie token", "t", auth::shortToken(*t));
    return "Bearer " + *t;
  }
  if (auto h = ctx.request[beast::http::field::authorization]; !h.empty()) return std::string(h);
  if (std::string t = ctx.query("t"); !t.empty()) return "Bearer " + t;
  return "";
}

std::optional<Refusal> refuseUpgrade(const http::Request& req) {
  using F = beast::http::field;
  // A client that can upgrade learns how from these.
  const std::vector<std::pair<F, std::string>> upgradeHow{{F::upgrade, "websocket"}, {F::connection, "Upgrade"}};
  if (req.method() != beast::http::verb::get)
    return Refusal{bhttp_status::method_not_allowed, "WebSocket protocol violation: handshake request method is not GET", {}};
  if (!hasToken(req[F::connection], "upgrade"))
    return Refusal{bhttp_status::upgrade_required,
                   sprintf("WebSocket protocol violation: Connection header %q does not contain Upgrade",
                           std::string(req[F::connection])),
                   upgradeHow};
  if (!hasToken(req[F::upgrade], "websocket"))
    return Refusal{bhttp_status::upgrade_required,
                   sprintf("WebSocket protocol violation: Upgrade header %q does not contain websocket",
                           std::string(req[F::upgrade])),
                   upgradeHow};
  // The answer names version 13, so a client that speaks several can retry with it.
  if (req[F::sec_websocket_version] != "13")
    return Refusal{bhttp_status::bad_request,
                   sprintf("unsupported WebSocket protocol version (only 13 is supported): %q",
                           std::string(req[F::sec_websocket_version])),
                   {{F::sec_websocket_version, "13"}}};
  if (req[F::sec_websocket_key].empty())
    return Refusal{bhttp_status::bad_request, "WebSocket protocol violation: missing Sec-WebSocket-Key", {}};
  // Browsers name the page's origin: it must be this host.
  if (auto origin = req[F::origin]; !origin.empty()) {
    // Scheme and path are cut off, the port stays and case is ignored: "Hub:8443" matches the Host
    // "hub:8443" but not "hub". A request without an Origin skips this comparison.
    std::string_view host = origin;
    if (auto scheme = host.find("://"); scheme != std::string_view::npos) host = host.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    if (lowered(host) != lowered(req[F::host]))
      return Refusal{bhttp_status::forbidden,
                     sprintf("request Origin %q is not authorized for Host %q", std::string(origin),
                             std::string(req[F::host])),
                     {}};
  }
  return std::nullopt;
}

}  // namespace halyx
