// The web client's files, embedded in the binary at build time from frontend/, and the handler
// that serves them (the chat page rendered for the signed-in user).
#pragma once

#include <optional>
#include <string_view>

#include "api/api_deps.hpp"
#include "foundation/apiframe/api.hpp"

namespace halyx::api {

// The embedded file at a path below frontend/ ("css/index.css"); nullopt for a path that is not
// a valid name in the file set (empty elements, "." or "..", a leading slash) or names no file.
std::optional<std::string_view> embeddedFile(std::string_view name);

// The content type for a file name's extension (exact match; application/octet-stream otherwise).
std::string_view webContentType(std::string_view name);

// The action of GET / and every path no other route takes.
apiframe::ActionResult handleGUIFile(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);

}  // namespace halyx::api
