#include "foundation/apiframe/cookies.hpp"

#include "platform/http/http_context.hpp"

namespace halyx::apiframe {

namespace {

std::string_view header(const http::HttpContext& ctx, std::string_view name) {
  auto it = ctx.request.find(name);
  return it == ctx.request.end() ? std::string_view() : std::string_view(it->value());
}

// A header sent empty says nothing, as if it were absent.
bool hasHeader(const http::HttpContext& ctx, std::string_view name) { return !header(ctx, name).empty(); }

// A cookie value as browsers accept it: bytes outside the cookie-octet set are dropped, and a
// value with a space or comma is quoted.
std::string cookieValue(std::string_view v) {
  std::string out;
  bool quote = false;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b == ',') {
      quote = true;
      out += c;
    } else if (b > 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\') {
      out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

}  // namespace

bool requestIsSecure(const http::HttpContext& ctx) {
  // The listener speaks plain HTTP; TLS, when used, ends at a proxy in front of it.
  if (hasHeader(ctx, "X-Forwarded-Proto")) return header(ctx, "X-Forwarded-Proto") == "https";
  if (hasHeader(ctx, "X-Forwarded-Scheme")) return header(ctx, "X-Forwarded-Scheme") == "https";
  return header(ctx, "Front-End-Https") == "on";
}

void SetCookie(http::HttpContext& ctx, std::string_view name, std::string_view value, CookieOptions options) {
  std::string c = std::string(name) + "=" + cookieValue(value) + "; Path=/";
  if (options.maxAgeSeconds) c += "; Max-Age=" + std::to_string(*options.maxAgeSeconds > 0 ? *options.maxAgeSeconds : 0);
  c += "; HttpOnly";
  if (requestIsSecure(ctx)) c += "; Secure";
  c += "; SameSite=Lax";
  ctx.response.insert(http::bhttp::field::set_cookie, c);
}

void DelCookie(http::HttpContext& ctx, std::string_view name) { SetCookie(ctx, name, "", WithMaxAge(-1)); }

}  // namespace halyx::apiframe
