// Whether a browser's request comes from a page of this server: the host an Origin header names
// against the request's Host, as the WebSocket upgrade compares them.
#pragma once

#include <string_view>

namespace halyx::http {

// The host (with its port) that an Origin header names: "https://a.example:8080" gives
// "a.example:8080".
std::string_view originHost(std::string_view origin);
// True when the Origin is absent (empty) or names the Host, letter case ignored.
bool sameOrigin(std::string_view origin, std::string_view host);

}  // namespace halyx::http
