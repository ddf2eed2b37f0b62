/*
 * Turns a connection's token into a participant and a display name. Authentication insists on the
 * prefix, strips it and passes the rest to the adapter. The name lookup accepts a token with or
 * without the prefix and asks the adapter only when the token's own text yields no name. The
 * blocking and awaited variants share their helpers, so they differ only in how they reach the
 * adapter.
 */
#include "auth/token.hpp"

#include "core/format.hpp"
#include "foundation/logger/log.hpp"

namespace halyx {

namespace {
constexpr std::string_view kBearer = "Bearer ";

// The bare token after the prefix, or the refusal of a token without one.
Result<std::string> bareToken(const std::string& token) {
  // The match is exact, including case and the single space.
  if (!std::string_view(token).starts_with(kBearer)) return fail("invalid token format: missing Bearer prefix");
  std::string bare = token.substr(kBearer.size());
  if (bare.empty()) return fail("empty token");
  return bare;
}

// Both variants end here, so a failed verification is logged and worded the same way in each.
Result<AuthResult> authResult(const Result<auth::TokenInfo>& info) {
  if (!info) {
    Log("authenticate: verification failed: {{e}}", "e", info.error());
    return fail(errorf("authentication failed: %w", info.error()));
  }
  return AuthResult{info->participantID, info->kind};
}

// The name a token carries in itself (the middle of three or more "_"-separated parts), after
// the tracing lines; nullopt when the adapter has to be asked. `bare` is set to the token
// without its prefix.
std::optional<std::string> nameInToken(const std::string& token, std::string* bare) {
  *bare = std::string_view(token).starts_with(kBearer) ? token.substr(kBearer.size()) : token;
  std::vector<std::string> parts;
  // Splits at each "_" and keeps empty parts. "a_bob_c" gives "a", "bob", "c" and so the name
  // "bob"; "a_b" has only two parts and goes to the adapter.
  for (size_t start = 0;;) {
    size_t us = bare->find('_', start);
    parts.push_back(bare->substr(start, us == std::string::npos ? std::string::npos : us - start));
    if (us == std::string::npos) break;
    start = us + 1;
  }
  // Only the shortened form of the token may reach the log.
  Log("getUsernameFromToken: token={{t}}", "t", auth::shortToken(*bare));
  Log("getUsernameFromToken: parts={{n}}", "n", parts.size());
  if (parts.size() < 3) return std::nullopt;
  Log("getUsernameFromToken: username={{u}}", "u", parts[1]);
  // The second part is returned even when it is empty, as in "a__c", and the adapter is then not
  // asked.
  return parts[1];
}

// A failed check and a success without a user name both come out as the empty string, which agents
// also get.
std::string nameFromAdapter(const Result<auth::TokenInfo>& info) {
  if (info && !info->username.empty()) {
    Log("getUsernameFromToken: got username from adapter: {{u}}", "u", info->username);
    return info->username;
  }
  Log("getUsernameFromToken: no username found, returning empty");
  return "";
}

}  // namespace

Result<AuthResult> authenticate(const auth::Adapter& adapter, const std::string& token) {
  auto bare = bareToken(token);
  if (!bare) return fail(bare.error());
  return authResult(adapter.VerifyToken(*bare));
}

boost::asio::awaitable<Result<AuthResult>> authenticateAsync(const auth::Adapter& adapter, const std::string& token) {
  auto bare = bareToken(token);
  if (!bare) co_return fail(bare.error());
  auto v = co_await adapter.verify(*bare);
  co_return authResult(v.info);
}

std::string getUsernameFromToken(const auth::Adapter* adapter, const std::string& token) {
  if (token.empty()) return "";
  std::string bare;
  if (auto name = nameInToken(token, &bare)) return *name;
  // A null adapter is allowed and becomes a failed check, which yields the empty name.
  return nameFromAdapter(adapter ? adapter->VerifyToken(bare) : Result<auth::TokenInfo>(fail("no adapter")));
}

boost::asio::awaitable<std::string> getUsernameFromTokenAsync(const auth::Adapter* adapter, const std::string& token) {
  if (token.empty()) co_return "";
  std::string bare;
  if (auto name = nameInToken(token, &bare)) co_return *name;
  if (!adapter) co_return nameFromAdapter(fail("no adapter"));
  auto v = co_await adapter->verify(bare);
  co_return nameFromAdapter(v.info);
}

}  // namespace halyx
