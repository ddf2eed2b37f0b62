#include "auth/token.hpp"

#include "core/format.hpp"
#include "foundation/logger/log.hpp"

namespace halyx {

namespace {
constexpr std::string_view kBearer = "Bearer ";
}

Result<AuthResult> authenticate(const auth::Adapter& adapter, const std::string& token) {
  if (!std::string_view(token).starts_with(kBearer)) return fail("invalid token format: missing Bearer prefix");
  std::string bare = token.substr(kBearer.size());
  if (bare.empty()) return fail("empty token");
  auto info = adapter.VerifyToken(bare);
  if (!info) {
    Log("authenticate: verification failed: {{e}}", "e", info.error());
    return fail(errorf("authentication failed: %w", info.error()));
  }
  return AuthResult{info->participantID, info->kind};
}

std::string getUsernameFromToken(const auth::Adapter* adapter, const std::string& token) {
  if (token.empty()) return "";
  std::string bare = std::string_view(token).starts_with(kBearer) ? token.substr(kBearer.size()) : token;
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t us = bare.find('_', start);
    parts.push_back(bare.substr(start, us == std::string::npos ? std::string::npos : us - start));
    if (us == std::string::npos) break;
    start = us + 1;
  }
  Log("getUsernameFromToken: token={{t}}", "t", auth::shortToken(bare));
  Log("getUsernameFromToken: parts={{n}}", "n", parts.size());
  if (parts.size() >= 3) {
    Log("getUsernameFromToken: username={{u}}", "u", parts[1]);
    return parts[1];
  }
  if (adapter) {
    auto info = adapter->VerifyToken(bare);
    if (info && !info->username.empty()) {
      Log("getUsernameFromToken: got username from adapter: {{u}}", "u", info->username);
      return info->username;
    }
  }
  Log("getUsernameFromToken: no username found, returning empty");
  return "";
}

}  // namespace halyx
