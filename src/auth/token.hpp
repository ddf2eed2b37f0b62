// Token handling for WebSocket connections: the "Bearer" check and the display name.
#pragma once

#include <string>

#include "auth/adapter.hpp"

namespace halyx {

struct AuthResult {
  std::string participantID;
  std::string kind;
};

// Checks the "Bearer " prefix and verifies the rest with the adapter. Blocking.
Result<AuthResult> authenticate(const auth::Adapter& adapter, const std::string& token);

// The text between the first and second "_" of a token with three or more parts, else the
// adapter's user name, else "". Blocking (may verify the token again). Never fails.
std::string getUsernameFromToken(const auth::Adapter* adapter, const std::string& token);

}  // namespace halyx
