// The sign-in proxy: every request under /api/um/ goes to the user-management service as it came,
// and a successful sign-in leaves the token in the cookie "t".
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace halyx::http {
class HttpContext;
}

namespace halyx::api {

inline constexpr long long kTokenCookieMaxAge = 259200;  // 3 days

// `umsBase` is the service's base URL (the configuration's `ums`). The exchange runs on `pool`.
boost::asio::awaitable<void> handleUMSProxy(const std::string& umsBase, boost::asio::thread_pool& pool,
                                            http::HttpContext& ctx);

}  // namespace halyx::api
