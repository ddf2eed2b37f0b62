// Agents: tokens that are one of the configured API keys.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth/adapter.hpp"

namespace halyx::auth {

class APIKeyAdapter : public Adapter {
 public:
  std::string GetName() const override { return "apikey"; }
  Result<TokenInfo> VerifyToken(const std::string& key) const override;
  bool holds(const std::string& key) const { return validKeys_.contains(key); }
  // Keys are settled here, at once.
  std::optional<Result<TokenInfo>> settledNow(const std::string& key) const override { return VerifyToken(key); }

 private:
  friend Result<std::shared_ptr<APIKeyAdapter>> NewAPIKeyAdapter(const std::vector<std::string>& keys);
  std::set<std::string> validKeys_;
};

// Keys are trimmed; blank ones are dropped.
Result<std::shared_ptr<APIKeyAdapter>> NewAPIKeyAdapter(const std::vector<std::string>& keys);

// "agent_" and the first 8 bytes of the key's SHA-256 digest in hexadecimal.
std::string agentIDForKey(const std::string& key);

}  // namespace halyx::auth
