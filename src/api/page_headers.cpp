/*
 * Adds protective headers to answers for .html pages and passes each request on, including those
 * it leaves unchanged.
 */
#include "api/page_headers.hpp"

#include "core/path_clean.hpp"
#include "platform/http/http_context.hpp"

namespace halyx::api {

namespace bhttp = boost::beast::http;

apiframe::ActionResult protectPages(apiframe::Args&, http::HttpContext& ctx) {
  std::string_view target = ctx.request.target();
  std::string path;
  if (!percentDecode(target.substr(0, target.find('?')), &path)) return apiframe::next();
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  // "/" strips to an empty name and counts as index.html, so it gets no-store like the other pages
  // except login.html.
  if (name.empty()) name = "index.html";
  if (!name.ends_with(".html")) return apiframe::next();
  ctx.response.set("Content-Security-Policy", kPagePolicy);
  ctx.response.set("X-Frame-Options", "DENY");
  ctx.response.set("X-Content-Type-Options", "nosniff");
  if (name != "login.html") ctx.response.set(bhttp::field::cache_control, "no-store");
  return apiframe::next();
}

}  // namespace halyx::api
