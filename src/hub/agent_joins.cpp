/*
 * Admits or refuses an agent's join by the set of channels counted for it, which is loaded from
 * the channel store on the agent's first counted request and then kept in memory.
 */
#include "hub/agent_joins.hpp"

#include "foundation/logger/log.hpp"
#include "router/router.hpp"

namespace halyx {

bool AgentJoins::admit(const std::string& agentID, const std::string& channel) {
  if (channel.starts_with(router::kDedicatedPrefix)) return true;
  std::lock_guard lk(m_);
  auto it = joined_.find(agentID);
  if (it == joined_.end()) it = joined_.emplace(agentID, stored(agentID)).first;
  auto& channels = it->second;
  if (channels.contains(channel)) return true;
  // With a limit of 2 and a and b counted, b has already passed above and c is refused uncounted.
  if (static_cast<int64_t>(channels.size()) >= limit_) return false;
  channels.insert(channel);
  return true;
}

std::unordered_set<std::string> AgentJoins::stored(const std::string& agentID) {
  std::unordered_set<std::string> channels;
  auto rows = store_.GetUserChannels(agentID);
  if (!rows) {
    Log("handleJoin: failed to read the channels of {{p}}: {{e}}", "p", agentID, "e", rows.error());
    return channels;
  }
  for (const auto& ch : *rows)
    if (!ch.id.starts_with(router::kDedicatedPrefix)) channels.insert(ch.id);
  return channels;
}

}  // namespace halyx
