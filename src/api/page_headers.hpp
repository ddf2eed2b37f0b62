// The headers that keep browsers safe on the web client's pages: scripts, styles and connections
// from this server only, no framing by other sites, and the chat page (it holds the user's name)
// never kept in a cache.
#pragma once

#include <string_view>

#include "foundation/apiframe/api.hpp"

namespace halyx::api {

// The pages' Content-Security-Policy. Images may also come inline (data:) or from any https
// site, as agents' Markdown links them; markdown-it's table alignment is rendered with classes,
// so no style attribute is needed.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; connect-src 'self'; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// The first action of the web files' route: adds the headers to answers for pages (.html, and
// "/" as the chat page), then lets the file handler answer.
apiframe::ActionResult protectPages(apiframe::Args& a, http::HttpContext& ctx);

}  // namespace halyx::api
