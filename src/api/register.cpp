/*
 * Binds URL patterns to chains of actions and hands them to the router, in three groups that
 * start-up can register separately. Within a chain the order matters: the validating action comes
 * first and leaves the caller's identity in the arguments, where the action after it looks for it.
 * The first registration that fails ends its group and its error is returned. The handlers keep
 * pointers to the stores, the thread pool and the outbound client, so these must outlive the
 * router.
 */
#include "api/register.hpp"

#include "api/files.hpp"
#include "api/logout.hpp"
#include "api/page_headers.hpp"
#include "api/sessions.hpp"
#include "api/um_proxy.hpp"
#include "api/web_files.hpp"
#include "platform/http/router.hpp"

namespace halyx::api {

using apiframe::Args;
using apiframe::NewParam;

namespace {

// An action that needs the endpoints' dependencies.
template <class F>
apiframe::Action with(const Deps& deps, F f) {
  // Deps is copied into the action, so the caller's struct may go away and later changes to it do
  // not reach routes already registered; what its pointers refer to must stay alive.
  return [deps, f](Args& a, http::HttpContext& ctx) { return f(deps, a, ctx); };
}

// Declarations raise DeclarationError for mistakes in them; start-up reports it.
template <class F>
Status declare(F registerAll) {
  // Turns only DeclarationError into a failed Status; other exceptions pass through to the caller.
  try {
    return registerAll();
  } catch (const apiframe::DeclarationError& e) {
    return fail(e.what());
  }
}

}  // namespace

Status registerWebClient(const Deps& deps, const std::string& umsBase, http::Router& router,
                         boost::asio::thread_pool& pool, httpclient::AsyncHttpClient& outbound) {
  return declare([&]() -> Status {
    if (auto st = apiframe::New("/api/logout")
                      .WithHandlers({apiframe::POST({with(deps, handleLogout)}).WithRawReply()})
                      .Register(router, pool);
        !st)
      return st;
    // The route's lambda copies this pointer and umsBase, so it does not depend on this function's
    // parameters after the return.
    auto* client = &outbound;
    // Registered on the router directly, without an action chain: the handler works on the raw
    // request. Bodies are limited to proxyBodyBytes, 1048576 by default.
    if (auto st = router.handle("/api/um/", [umsBase, client](http::HttpContext& ctx) {
          return handleUMSProxy(umsBase, *client, ctx);
        }, {.maxBodyBytes = deps.proxyBodyBytes});
        !st)
      return st;
    // protectPages has to come before handleGUIFile, since it adds its headers and then passes the
    // request on. The token is optional here, unlike in the session API.
    return apiframe::New("/")
        .WithHandlers({apiframe::GET({protectPages, with(deps, handleGUIFile)}).WithParams({NewParam("t", "访问令牌")}).WithRawReply()})
        .Register(router, pool);
  });
}

Status RegisterAPIs(const Deps& deps, http::Router& router, boost::asio::thread_pool& pool) {
  return declare([&]() -> Status {
    // Functions rather than values, so that each method below declares a fresh parameter of its
    // own.
    auto token = [] { return NewParam("t", "访问令牌").IsRequired(); };
    auto session = [] { return NewParam("session_id", "会话ID").IsRequired(); };
    // The upload reads its body itself: a body over the limit is never read.
    if (auto st = apiframe::New("/api/files/upload")
                      .WithHandlers({apiframe::POST({with(deps, uploadFile)}).WithRawReply()})
                      .Register(router, pool, {.maxBodyBytes = kMaxUploadBytes,
                                               .handlerAnswersTooLarge = true,
                                               .spoolAboveBytes = kUploadInMemoryBytes});
        !st)
      return st;
    if (auto st = apiframe::New("/api/sessions")
                      .WithHandlers({apiframe::GET({with(deps, validateToken), with(deps, getUserSessions)}).WithRawReply()})
                      .Register(router, pool);
        !st)
      return st;
    // The three methods share the pattern and the token check, which must stay first in each
    // chain: the second action answers 401 when no participant was left for it.
    if (auto st = apiframe::New("/api/sessions/{session_id}")
                      .WithHandlers({apiframe::GET({with(deps, validateToken), with(deps, getSessionHistory)})
                                         .WithParams({token(), session(),
                                                      NewParam("limit", "返回消息数量（默认50，最大200）")})
                                         .WithRawReply(),
                                     apiframe::ANY("PATCH", {with(deps, validateToken), with(deps, renameSession)})
                                         .WithParams({token(), session(), NewParam("title", "会话标题")})
                                         .WithRawReply(),
                                     apiframe::DELETE({with(deps, validateToken), with(deps, deleteSession)})
                                         .WithParams({token(), session()})
                                         .WithRawReply()})
                      .Register(router, pool);
        !st)
      return st;
    // For agents: the key takes the place of the user's token, while channel and session come from
    // the path.
    return apiframe::New("/api/history/{channel}/{session_id}")
        .WithHandlers({apiframe::GET({with(deps, validateAgentAPIKey), with(deps, getAgentSessionHistory)})
                           .WithParams({NewParam("api_key", "API Key").IsRequired(), NewParam("channel", "频道ID").IsRequired(),
                                        session()})
                           .WithRawReply()})
        .Register(router, pool);
  });
}

Status registerDownload(http::Router& router, boost::asio::thread_pool& pool, storage::Uploads& uploads) {
  auto* blocking = &pool;
  // The lambda is no coroutine itself. It passes on references to the pool and the uploads, not to
  // its own captures, so the returned awaitable does not depend on the lambda.
  return router.handle("/api/files/", [blocking, &uploads](http::HttpContext& ctx) {
    return DownloadFileHandler(*blocking, uploads, ctx);
  });
}

}  // namespace halyx::api
