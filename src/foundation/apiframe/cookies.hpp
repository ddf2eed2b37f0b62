// Cookies the server sets for browsers: Path "/", HttpOnly, SameSite Lax, and Secure when the
// request came over TLS or a forwarding proxy says the browser used https.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halyx::http {
class HttpContext;
}

namespace halyx::apiframe {

struct CookieOptions {
  std::optional<long long> maxAgeSeconds;  // none: a session cookie; 0 or less: removed at once
};
inline CookieOptions WithMaxAge(long long seconds) { return CookieOptions{seconds}; }

// Whether the browser reached us over https, as far as the request shows.
bool requestIsSecure(const http::HttpContext& ctx);

void SetCookie(http::HttpContext& ctx, std::string_view name, std::string_view value, CookieOptions options = {});
// Sets the cookie empty with Max-Age=0, so the browser drops it.
void DelCookie(http::HttpContext& ctx, std::string_view name);

}  // namespace halyx::apiframe
