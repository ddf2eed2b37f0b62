// Token handling for WebSocket connections: the "Bearer" check and the display name.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/adapter.hpp"

namespace halyx {

struct AuthResult {
  std::string participantID;
  std::string kind;
};

// Checks the "Bearer " prefix and verifies the rest with the adapter. Blocking.
Result<AuthResult> authenticate(const auth::Adapter& adapter, const std::string& token);
// The same, awaited: no thread is held while the user service answers.
boost::asio::awaitable<Result<AuthResult>> authenticateAsync(const auth::Adapter& adapter, const std::string& token);

// The text between the first and second "_" of a token with three or more parts, else the
// adapter's user name, else "". Blocking (may verify the token again). Never fails.
std::string getUsernameFromToken(const auth::Adapter* adapter, const std::string& token);
// The same, awaited.
boost::asio::awaitable<std::string> getUsernameFromTokenAsync(const auth::Adapter* adapter, const std::string& token);

}  // namespace halyx
