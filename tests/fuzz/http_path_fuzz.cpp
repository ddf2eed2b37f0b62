// Any bytes as an HTTP request ("METHOD target", or just a target for GET): path cleaning is
// idempotent and leaves no empty, "." or escaping ".." element; a cleaned relative path without
// ".." stays inside any directory it is joined to (what the file download relies on); and the
// router, holding the server's own routes, always answers with a handler or a redirect (its "/"
// takes the rest), its redirects end after at most two steps, and wildcard values are never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/path_clean.hpp"
#include "platform/http/router.hpp"

namespace {

using namespace halyx;

void check(bool ok) {
  if (!ok) std::abort();
}

// The patterns the server registers (api/register.cpp, app/components.cpp, app/cmd_serve.cpp).
constexpr std::string_view kPatterns[] = {
    "/",
    "/health",
    "/ws",
    "/api/logout",
    "/api/um/",
    "/api/files/",
    "/api/files/upload",
    "/api/sessions",
    "/api/sessions/{session_id}",
    "/api/history/{channel}/{session_id}",
};
constexpr uint64_t kUploadLimit = 10ull << 20;

const http::Router& routes() {
  static const http::Router router = [] {
    http::Router r;
    for (std::string_view p : kPatterns) {
      http::RouteOptions options;
      if (p == "/api/files/upload") options.maxBodyBytes = kUploadLimit;
      if (!r.handle(p, [](http::HttpContext&) { return boost::asio::awaitable<void>(); }, options)) std::abort();
    }
    return r;
  }();
  return router;
}

// The elements between slashes, a leading or trailing slash giving an empty first or last one.
void checkElements(std::string_view clean, bool rooted, bool trailingSlashKept) {
  if (clean == "." || clean == "/") return;
  std::string_view rest = rooted ? clean.substr(1) : clean;
  if (trailingSlashKept && rest.ends_with('/')) rest.remove_suffix(1);
  bool leading = true;  // a relative path keeps its leading ".." elements
  for (size_t i = 0; i <= rest.size();) {
    size_t j = std::min(rest.find('/', i), rest.size());
    std::string_view element = rest.substr(i, j - i);
    check(!element.empty() && element != ".");
    if (element == "..")
      check(!rooted && leading);
    else
      leading = false;
    i = j + 1;
  }
}

void checkCleaning(std::string_view path) {
  std::string clean = cleanPath(path);
  check(cleanPath(clean) == clean);
  checkElements(clean, clean.starts_with('/'), false);
  if (!clean.starts_with('/') && clean.find("..") == std::string::npos) {
    std::string joined = cleanPath("data/uploads/" + clean);
    check(joined == (clean == "." ? "data/uploads" : "data/uploads/" + clean));
  }

  std::string url = cleanURLPath(path);
  check(url.starts_with('/') && cleanURLPath(url) == url);
  checkElements(url, true, true);

  std::string decoded;
  if (percentDecode(path, &decoded)) check(decoded.size() <= path.size());
}

void checkRouting(std::string_view method, std::string_view target) {
  std::string location(target);
  for (int redirects = 0;; ++redirects) {
    http::RouteMatch m = routes().match(method, location);
    check(m.kind == http::RouteMatch::Kind::Handler || m.kind == http::RouteMatch::Kind::Redirect);
    if (m.kind == http::RouteMatch::Kind::Redirect) {
      check(redirects < 2 && m.location != location);
      location = std::move(m.location);
      continue;
    }
    check(m.handler != nullptr);
    check((m.pattern == "/api/files/upload") == (m.options.maxBodyBytes == kUploadLimit));
    for (const auto& [name, value] : m.params) check(!value.empty());
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t space = input.find(' ');
  std::string_view method = space == std::string_view::npos ? "GET" : input.substr(0, space);
  std::string_view target = space == std::string_view::npos ? input : input.substr(space + 1);
  checkCleaning(target.substr(0, target.find('?')));
  checkRouting(method, target);
  return 0;
}
