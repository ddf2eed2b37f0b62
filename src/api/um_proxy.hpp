// The sign-in proxy: every request under /api/um/ goes to the user-management service as it came,
// and a successful sign-in leaves the token in the cookie "t".
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
namespace halyx::http {
class HttpContext;
}
namespace halyx::httpclient {
class AsyncHttpClient;
}

namespace halyx::api {

inline constexpr long long kTokenCookieMaxAge = 259200;  // 3 days

// `umsBase` is the service's base URL (the configuration's `ums`). The exchange goes through
// `client`: no thread is held while the service answers.
boost::asio::awaitable<void> handleUMSProxy(const std::string& umsBase, httpclient::AsyncHttpClient& client,
                                            http::HttpContext& ctx);

}  // namespace halyx::api
