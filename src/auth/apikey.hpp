// Agents: tokens that are one of the configured API keys, each with the name, channels and chat
// rate it was configured with. The set of keys can be replaced while the server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/adapter.hpp"
#include "core/channel_scope.hpp"

namespace halyx::auth {

// One configured agent key and what it may do.
struct AgentKey {
  std::string key;
  std::string name;       // the agent's display name; empty leaves the name to the connection
  ChannelScope channels;  // where it may join and be pulled into; every channel by default
  int64_t rate = 0;       // chat messages per window; 0 for the default
  // Its connections form a pool: each session is served by one of them, not by all.
  bool pool = false;
  bool operator==(const AgentKey&) const = default;
};

class APIKeyAdapter : public Adapter {
 public:
  std::string GetName() const override { return "apikey"; }
  Result<TokenInfo> VerifyToken(const std::string& key) const override;
  bool holds(const std::string& key) const { return table()->contains(key); }
  // Keys are settled here, at once.
  std::optional<Result<TokenInfo>> settledNow(const std::string& key) const override { return VerifyToken(key); }

  // The settings of a configured key; nullopt when it is none.
  std::optional<AgentKey> entry(const std::string& key) const;
  size_t size() const { return table()->size(); }
  // Puts a new set of keys in place of the current one, checked as NewAgentKeyAdapter checks them;
  // on failure the current keys stay. Returns the agent ids of the keys that are gone.
  Result<std::vector<std::string>> replaceKeys(const std::vector<AgentKey>& keys);

 private:
  using Table = std::unordered_map<std::string, AgentKey>;  // by trimmed key
  friend Result<std::shared_ptr<APIKeyAdapter>> NewAgentKeyAdapter(const std::vector<AgentKey>& keys);
  std::shared_ptr<const Table> table() const;

  mutable std::mutex m_;
  std::shared_ptr<const Table> table_ = std::make_shared<const Table>();  // replaced whole, never changed
};

// Keys are trimmed; blank ones are dropped. A key listed twice with different settings is an
// error naming the entries, never the key.
Result<std::shared_ptr<APIKeyAdapter>> NewAgentKeyAdapter(const std::vector<AgentKey>& keys);
// Plain keys: every channel, the default rate, no name of their own.
Result<std::shared_ptr<APIKeyAdapter>> NewAPIKeyAdapter(const std::vector<std::string>& keys);

// "agent_" and the first 8 bytes of the key's SHA-256 digest in hexadecimal.
std::string agentIDForKey(const std::string& key);

}  // namespace halyx::auth
