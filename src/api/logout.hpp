// Signing out of the web client: the token cookie is deleted and the browser sent to sign in.
#pragma once

#include "foundation/apiframe/api.hpp"

namespace halyx::api {

// The action of POST /api/logout.
apiframe::ActionResult handleLogout(apiframe::Args& a, http::HttpContext& ctx);
// Deletes the cookie "t" and answers 302 to /login.html (with the usual short page for GET).
apiframe::ActionResult redirectToLogin(http::HttpContext& ctx);

}  // namespace halyx::api
