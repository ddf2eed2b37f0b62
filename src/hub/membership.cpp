/*
 * Moves connections in and out of channels and lets everyone concerned know. A change is made in
 * the registry first, then announced to the other nodes, then counted over all nodes for the
 * events sent to members; joins are also written to the store, where a failure is logged and does
 * not undo the join. Agents and people are brought together from both sides: an agent's join takes
 * it into people's channels, and a person's join pulls the registered agents into theirs, so
 * either may come first.
 */
#include "hub/membership.hpp"

#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "moderator/moderator.hpp"
#include "core/safe_name.hpp"
#include "protocol/events.hpp"
#include "protocol/inbound.hpp"

namespace halyx {

using protocol::withHash;

Membership::Membership(ChannelRegistry& registry, Delivery& delivery, const ClusterLinkSlot& cluster,
                       storage::ChannelIndex& store, moderator::Moderator* moderator, int64_t agentJoins)
    : registry_(registry),
      delivery_(delivery),
      cluster_(cluster),
      store_(store),
      moderator_(moderator),
      agentJoins_(store, agentJoins) {}

void Membership::handleJoin(const std::shared_ptr<Connection>& c, const std::string& requested, const std::string& username) {
  // A name the agent's key gives it is what everyone sees, whatever the join asks for.
  if (!username.empty() && !c->nameFixed) {
    // Done before the channel checks, so a join that then returns early, such as one for a channel
    // already joined, still changes the name.
    registry_.setUsername(c, username);
    Log("handleJoin: set username={{u}} for {{p}}", "u", username, "p", c->participantID);
  }

  // A person with an ID lands in the channel named after it, whatever was requested: participant
  // "p7" asking for "general" gets withHash("p7"). Agents, and people without an ID, get the
  // channel they ask for.
  bool dedicated = !c->isAgent() && !c->participantID.empty();
  std::string channel = dedicated ? withHash(c->participantID) : withHash(requested);
  // Channel names become directories of the recordings: one plain path component each.
  if (channel.empty() || !isSafePathComponent(channel)) {
    Log("handleJoin: invalid channel name {{c}} from {{p}}", "c", channel, "p", c->participantID);
    return;
  }
  if (dedicated) Log("handleJoin: human user, creating dedicated channel {{c}}", "c", channel);
  // A repeated join ends here without an answer or an event, so members are not told twice of one
  // arrival.
  if (registry_.isIn(*c, channel)) return;
  if (!c->scope.allows(channel)) {
    Log("handleJoin: {{p}} may not join {{c}}: outside its key's channels", "p", c->participantID, "c", channel);
    sendError(*c,
              protocol::encodeLimitError("CHANNEL_NOT_ALLOWED",
                                         "Channel not allowed: this agent's key does not cover " + channel + "."),
              "handleJoin");
    return;
  }
  // Only agents are counted. Coming after the checks above, a repeated or out-of-scope request
  // never reaches the limit.
  if (c->isAgent() && !agentJoins_.admit(c->participantID, channel)) {
    Log("handleJoin: {{p}} reached its limit of {{n}} channels, {{c}} refused", "p", c->participantID, "n",
        agentJoins_.limit(), "c", channel);
    std::string text = "Channel limit reached: an agent joins at most " + std::to_string(agentJoins_.limit()) + " channels.";
    metrics::of(metrics::hub().refused, metrics::Refusal::ChannelLimit).add();
    sendError(*c, protocol::encodeLimitError("CHANNEL_LIMIT", text), "handleJoin");
    return;
  }
  // Runs on each accepted agent join, not just the first, and before the requested channel itself
  // is joined.
  if (c->isAgent()) {
    registry_.addAgent(c);
    Log("handleJoin: registered agent {{p}}", "p", c->participantID);
    joinAllUserChannels(c);
  }
  // The stored row and the event use the name the registry returns, not the username argument,
  // which may be empty or overruled by the agent's key.
  auto [localCount, name] = registry_.join(c, channel);
  // The agents are in a person's channel before its join is answered: the count the answer
  // gives tells the page whether anyone can answer, and its first message reaches them.
  if (dedicated) localCount += joinUserChannelToAgents(channel);
  changed(channel);
  // If join gives 1, two agents are pulled in and other nodes have three members, the answer and
  // the event both say 6.
  size_t memberCount = everywhere(channel, localCount);
  if (auto st = store_.AddMember(channel, c->participantID, name, std::string(kindText(c->kind))); !st)
    Log("handleJoin: failed to persist member to database: {{e}}", "e", st.error());
  Log("handleJoin: {{p}} joined {{c}}", "p", c->participantID, "c", channel);
  if (c->send(protocol::encodeJoin(channel, static_cast<int64_t>(memberCount))) != Sent::Queued)
    Log("handleJoin: send join event failed: {{e}}", "e", "connection is closing");
  delivery_.broadcast(channel,
            std::make_shared<const std::string>(protocol::encodeUserJoined(channel, c->participantID, kindText(c->kind), name,
                                                                           static_cast<int64_t>(memberCount))),
            c.get());
}

// Takes the agent into people's channels known to this node, then into those known only through
// the cluster link. These joins do not pass through agentJoins_.admit, so its limit does not hold
// them back, and no join event is broadcast for them here.
void Membership::joinAllUserChannels(const std::shared_ptr<Connection>& agent) {
  auto [added, name] = registry_.joinEveryChannel(agent);
  for (const auto& channel : cluster_->remoteUserChannels()) {
    // The remote list may name channels the agent has just joined locally; skipping them keeps a
    // channel from being announced and stored twice. With #a and #b joined locally and #b and #c
    // remote, only #c is added.
    if (registry_.isIn(*agent, channel) || !agent->scope.allows(channel)) continue;
    registry_.join(agent, channel);
    added.push_back(channel);
  }
  for (const auto& channel : added) changed(channel);
  // Stored after the lock is released (the database is never used under a registry lock), in
  // one transaction however many channels there are.
  std::vector<storage::ChannelIndex::NewMember> rows;
  rows.reserve(added.size());
  for (const auto& channel : added) rows.push_back({channel, agent->participantID, name, std::string(kindText(agent->kind))});
  if (auto st = store_.AddMembers(rows); !st)
    Log("joinAllUserChannels: failed to persist member: {{e}}", "e", st.error());
  for (const auto& channel : added)
    Log("joinAllUserChannels: agent {{p}} joined user channel {{c}}", "p", agent->participantID, "c", channel);
}

// The result feeds the member count in handleJoin, so it covers only the agents added by this
// call, not those already in the channel.
size_t Membership::joinUserChannelToAgents(const std::string& channel) {
  auto added = registry_.joinAgentsTo(channel);
  if (!added.empty()) changed(channel);
  std::vector<storage::ChannelIndex::NewMember> rows;
  rows.reserve(added.size());
  for (const auto& [agent, name] : added) rows.push_back({channel, agent->participantID, name, std::string(kindText(agent->kind))});
  if (auto st = store_.AddMembers(rows); !st)
    Log("joinUserChannelToAgents: failed to persist member: {{e}}", "e", st.error());
  for (const auto& [agent, name] : added)
    Log("joinUserChannelToAgents: agent {{p}} joined user channel {{c}}", "p", agent->participantID, "c", channel);
  return added.size();
}

void Membership::handleLeave(const std::shared_ptr<Connection>& c, const std::string& requested) {
  std::string channel = withHash(requested);
  auto left = registry_.leave(c, channel);
  // Tests whether the connection was a member, not how many remain: a leave that brings the local
  // count to 0 still goes on, while a leave from a channel never joined is silently ignored.
  if (!left) return;
  changed(channel);
  size_t remaining = everywhere(channel, *left);
  Log("handleLeave: {{p}} left {{c}}", "p", c->participantID, "c", channel);
  delivery_.broadcast(channel,
            std::make_shared<const std::string>(
                protocol::encodeUserLeft(channel, c->participantID, static_cast<int64_t>(remaining))),
            c.get());
}

// The registry lets go of the connection first and returns what it left, which drives the rest.
// Floors belong to a participant ID, not to a connection: when an agent has two connections, the
// end of the first releases nothing and the end of the second releases them, before the remaining
// members are told.
void Membership::cleanupConnection(const std::shared_ptr<Connection>& c) {
  ChannelRegistry::Removed removed = registry_.remove(c);
  if (c->isAgent()) {
    Log("cleanupConnection: removed agent {{p}}", "p", c->participantID);
    // An agent that is gone cannot finish its reply: its sessions are free again.
    if (removed.lastAgentOfItsID && moderator_) moderator_->ReleaseFloorsOf(c->participantID);
  }
  for (const auto& [ch, localRemaining] : removed.left) {
    changed(ch);
    size_t remaining = everywhere(ch, localRemaining);
    delivery_.broadcast(ch, std::make_shared<const std::string>(protocol::encodeUserLeft(ch, c->participantID, remaining)),
                   c.get());
  }
}

void Membership::pullAgentsInto(const std::string& channel) { joinUserChannelToAgents(channel); }

size_t Membership::everywhere(const std::string& channel, size_t local) {
  return local + cluster_->remoteMemberCount(channel);
}

// Carries only the channel's name, no count. Callers change the registry first, so the link is
// told of a change already made.
void Membership::changed(const std::string& channel) { cluster_->membersChanged(channel); }

}  // namespace halyx
