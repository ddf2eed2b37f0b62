/*
 * Ends a sign-in by making the adapter forget the token, deleting the cookie and answering 302 to
 * the login page.
 */
#include "api/logout.hpp"

#include "auth/adapter.hpp"
#include "foundation/apiframe/cookies.hpp"
#include "platform/http/http_context.hpp"

namespace halyx::api {

namespace bhttp = boost::beast::http;
using apiframe::ActionResult;

ActionResult redirectToLogin(http::HttpContext& ctx, bool deleteCookie) {
  if (deleteCookie) apiframe::DelCookie(ctx, "t");
  ctx.response.result(bhttp::status::found);
  ctx.response.set(bhttp::field::location, "/login.html");
  if (ctx.request.method() == bhttp::verb::get || ctx.request.method() == bhttp::verb::head) {
    ctx.response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    ctx.response.body() = "<a href=\"/login.html\">Found</a>.\n\n";
  }
  return apiframe::Done{};
}

ActionResult handleLogout(const Deps& d, apiframe::Args&, http::HttpContext& ctx) {
  // Without a cookie or an adapter nothing is forgotten, yet the cookie is still deleted and the
  // browser redirected.
  if (auto token = ctx.cookie("t"); token && !token->empty() && d.adapter) d.adapter->forget(*token);
  return redirectToLogin(ctx);
}

}  // namespace halyx::api
