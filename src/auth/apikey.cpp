#include "auth/apikey.hpp"

#include "platform/sha256.hpp"

namespace halyx::auth {

std::string agentIDForKey(const std::string& key) { return "agent_" + sha256::hexPrefix(key, 8); }

Result<std::shared_ptr<APIKeyAdapter>> NewAPIKeyAdapter(const std::vector<std::string>& keys) {
  if (keys.empty()) return fail("no API keys provided");
  auto a = std::shared_ptr<APIKeyAdapter>(new APIKeyAdapter());
  for (const auto& k : keys) {
    auto b = k.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) continue;
    auto e = k.find_last_not_of(" \t\r\n\v\f");
    a->validKeys_.insert(k.substr(b, e - b + 1));
  }
  if (a->validKeys_.empty()) return fail("no valid API keys after trimming");
  return a;
}

Result<TokenInfo> APIKeyAdapter::VerifyToken(const std::string& key) const {
  if (key.empty()) return fail("empty API key");
  if (!validKeys_.contains(key)) return fail("invalid API key");
  return TokenInfo{agentIDForKey(key), "agent", ""};
}

}  // namespace halyx::auth
