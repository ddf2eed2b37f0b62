// Delivery to live members: a broadcast to a channel, delivery to the members named, notices to
// a channel's agents, and what another node delivered. What this node delivers goes to the other
// nodes through the cluster link too (the null link when it runs alone). Membership, message
// handling and the cluster deliver through it; it works on the registry and the open runs only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/channel_registry.hpp"
#include "hub/cluster_link.hpp"
#include "hub/connection.hpp"
#include "hub/open_runs.hpp"
#include "protocol/envelope.hpp"

namespace halyx {

class Delivery {
 public:
  Delivery(ChannelRegistry& registry, OpenRuns& openRuns, const ClusterLinkSlot& cluster)
      : registry_(registry), openRuns_(openRuns), cluster_(cluster) {}

  // To every live member of the channel except `except` (which may be null); one encoding shared.
  // A message of a session reaches, of each agent pool, only the member serving the session.
  void broadcast(const std::string& channel, const SharedText& text, const Connection* except,
                 std::string_view session = {});
  // To the members of the envelope's channel named in its `to`.
  void deliverTo(const protocol::EnvelopeMessage& msg, const SharedText& text);
  // A routed envelope: kept among the open runs when it is a piece of one (or ends one), then
  // to the members named in its `to`, or to the whole channel but its sender.
  void deliverRouted(const protocol::EnvelopeMessage& msg, const SharedText& text, const Connection* sender);
  // The sender's reply in the session ended without an ending delivered (stopped at a bound,
  // its agent gone, its floor freed for idleness): it leaves the open runs here and on the
  // other nodes.
  void runEnded(const std::string& channel, const std::string& session, const std::string& sender, const char* reason);
  // Writes the envelope's bytes to every live agent of its channel.
  void notifyAgents(const protocol::EnvelopeMessage& msg);
  // Delivers what another node forwarded to this node's own members of the channel.
  void deliverLocally(const std::string& channel, const SharedText& text, const Audience& audience);

 private:
  // To this node's members of the channel except `except`; false when it has none there.
  bool broadcastLocally(const std::string& channel, const SharedText& text, const Connection* except,
                        std::string_view session);
  void sendToEach(const std::vector<std::shared_ptr<Participant>>& targets, const SharedText& text, const char* failure);

  ChannelRegistry& registry_;
  OpenRuns& openRuns_;  // fed by every delivery of this node, its own and other nodes'
  const ClusterLinkSlot& cluster_;
};

}  // namespace halyx
