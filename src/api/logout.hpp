// Signing out of the web client: the token cookie is deleted and the browser sent to sign in.
#pragma once

#include "api/api_deps.hpp"
#include "foundation/apiframe/api.hpp"

namespace halyx::api {

// The action of POST /api/logout; the adapter forgets the cookie's token.
apiframe::ActionResult handleLogout(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);
// Deletes the cookie "t" (unless told not to) and answers 302 to /login.html (with the usual
// short page for GET).
apiframe::ActionResult redirectToLogin(http::HttpContext& ctx, bool deleteCookie = true);

}  // namespace halyx::api
