// Channel membership: joins (humans into their dedicated channel, agents into every channel)
// and leaves.
#include "foundation/logger/log.hpp"
#include "core/safe_name.hpp"
#include "protocol/events.hpp"
#include "protocol/inbound.hpp"
#include "hub/hub.hpp"

namespace halyx {

using protocol::withHash;

void Hub::handleJoin(const std::shared_ptr<Connection>& c, const std::string& requested, const std::string& username) {
  if (!username.empty()) {
    std::unique_lock lk(registryLock_);
    c->username = username;
  }
  if (!username.empty()) Log("handleJoin: set username={{u}} for {{p}}", "u", username, "p", c->participantID);

  bool dedicated = !c->isAgent() && !c->participantID.empty();
  std::string channel = dedicated ? withHash(c->participantID) : withHash(requested);
  // Channel names become directories of the recordings: one plain path component each.
  if (channel.empty() || !isSafePathComponent(channel)) {
    Log("handleJoin: invalid channel name {{c}} from {{p}}", "c", channel, "p", c->participantID);
    return;
  }
  if (dedicated) Log("handleJoin: human user, creating dedicated channel {{c}}", "c", channel);
  {
    std::shared_lock lk(registryLock_);
    if (c->channels.contains(channel)) return;
  }
  if (c->isAgent()) {
    {
      std::unique_lock lk(agentLock_);
      agents_.insert(c);
    }
    Log("handleJoin: registered agent {{p}}", "p", c->participantID);
    joinAllUserChannels(c);
  }
  size_t memberCount;
  std::string name;
  {
    std::unique_lock lk(registryLock_);
    auto& members = registry_[channel];
    members.insert(c);
    c->channels.insert(channel);
    c->channelsChanged();
    memberCount = members.size();
    name = c->username;
  }
  if (auto st = store_.AddMember(channel, c->participantID, name, std::string(kindText(c->kind))); !st)
    Log("handleJoin: failed to persist member to database: {{e}}", "e", st.error());
  Log("handleJoin: {{p}} joined {{c}}", "p", c->participantID, "c", channel);
  if (c->send(protocol::encodeJoin(channel, static_cast<int64_t>(memberCount))) != Sent::Queued)
    Log("handleJoin: send join event failed: {{e}}", "e", "connection is closing");
  if (dedicated) joinUserChannelToAgents(channel);
  broadcast(channel,
            std::make_shared<const std::string>(protocol::encodeUserJoined(channel, c->participantID, kindText(c->kind), name,
                                                                           static_cast<int64_t>(memberCount))),
            c.get());
}

void Hub::joinAllUserChannels(const std::shared_ptr<Connection>& agent) {
  std::vector<std::string> added;
  std::string name;
  {
    std::unique_lock lk(registryLock_);
    for (auto& [channel, members] : registry_) {
      if (agent->channels.contains(channel)) continue;
      members.insert(agent);
      agent->channels.insert(channel);
      added.push_back(channel);
    }
    if (!added.empty()) agent->channelsChanged();
    name = agent->username;
  }
  // Stored after the lock is released (the database is never used under a registry lock), in
  // one transaction however many channels there are.
  std::vector<storage::ChannelStore::NewMember> rows;
  rows.reserve(added.size());
  for (const auto& channel : added) rows.push_back({channel, agent->participantID, name, std::string(kindText(agent->kind))});
  if (auto st = store_.AddMembers(rows); !st)
    Log("joinAllUserChannels: failed to persist member: {{e}}", "e", st.error());
  for (const auto& channel : added)
    Log("joinAllUserChannels: agent {{p}} joined user channel {{c}}", "p", agent->participantID, "c", channel);
}

void Hub::joinUserChannelToAgents(const std::string& channel) {
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>> added;
  {
    std::shared_lock agents(agentLock_);
    for (const auto& agent : agents_) {
      std::unique_lock lk(registryLock_);
      if (agent->channels.contains(channel)) continue;
      registry_[channel].insert(agent);
      agent->channels.insert(channel);
      agent->channelsChanged();
      added.emplace_back(agent, agent->username);
    }
  }
  std::vector<storage::ChannelStore::NewMember> rows;
  rows.reserve(added.size());
  for (const auto& [agent, name] : added) rows.push_back({channel, agent->participantID, name, std::string(kindText(agent->kind))});
  if (auto st = store_.AddMembers(rows); !st)
    Log("joinUserChannelToAgents: failed to persist member: {{e}}", "e", st.error());
  for (const auto& [agent, name] : added)
    Log("joinUserChannelToAgents: agent {{p}} joined user channel {{c}}", "p", agent->participantID, "c", channel);
}

void Hub::handleLeave(const std::shared_ptr<Connection>& c, const std::string& requested) {
  std::string channel = withHash(requested);
  size_t remaining;
  {
    std::unique_lock lk(registryLock_);
    auto it = registry_.find(channel);
    if (it == registry_.end() || !it->second.contains(c)) return;
    it->second.erase(c);
    c->channels.erase(channel);
    c->channelsChanged();
    remaining = it->second.size();
    if (remaining == 0) registry_.erase(it);
  }
  Log("handleLeave: {{p}} left {{c}}", "p", c->participantID, "c", channel);
  broadcast(channel,
            std::make_shared<const std::string>(
                protocol::encodeUserLeft(channel, c->participantID, static_cast<int64_t>(remaining))),
            c.get());
}

}  // namespace halyx
