// Checking a token from an action: at once when the answer is known (an API key, a token
// verified moments ago), else by awaiting the user service without holding a thread.
#pragma once

#include <string>
#include <utility>

#include "auth/adapter.hpp"
#include "foundation/apiframe/api.hpp"

namespace halyx::api {

// `then` gets the verification and answers for the action; it may run on an I/O thread, so it
// must not block. The adapter outlives every request.
template <class Then>
apiframe::ActionResult checkToken(const auth::Adapter& adapter, std::string token, Then then) {
  if (auto now = adapter.settledNow(token)) return then(auth::Verification{std::move(*now)});
  return apiframe::Await{[&adapter, token = std::move(token), then = std::move(then)]() mutable
                             -> boost::asio::awaitable<apiframe::ActionResult> {
    auth::Verification v = co_await adapter.verify(token);
    co_return then(v);
  }};
}

}  // namespace halyx::api
