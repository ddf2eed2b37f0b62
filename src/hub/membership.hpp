// Channel membership: joins (humans into their dedicated channel, agents into every channel),
// leaves, and taking a connection out of everything when it ends. The registry says who is
// where; the channel store keeps the same in the database.
#pragma once

#include <memory>
#include <string>

#include "hub/agent_joins.hpp"
#include "hub/channel_registry.hpp"
#include "hub/cluster_link.hpp"
#include "hub/connection.hpp"
#include "hub/delivery.hpp"
#include "storage/index.hpp"

namespace halyx {

namespace moderator {
class Moderator;
}

class Membership {
 public:
  // `moderator` may be null: then no floor is released when an agent leaves. An agent joins at
  // most `agentJoins` channels by its own requests. The cluster link says who is on other nodes
  // and hears of every change here.
  Membership(ChannelRegistry& registry, Delivery& delivery, const ClusterLinkSlot& cluster, storage::ChannelIndex& store,
             moderator::Moderator* moderator, int64_t agentJoins);

  void handleJoin(const std::shared_ptr<Connection>& c, const std::string& channel, const std::string& username);
  void handleLeave(const std::shared_ptr<Connection>& c, const std::string& channel);
  // Removes the connection from every channel and tells the members remaining; called once,
  // when its reader ends.
  void cleanupConnection(const std::shared_ptr<Connection>& c);
  // A human's channel on another node: this node's agents join it, as they join local ones.
  void pullAgentsInto(const std::string& channel);

 private:
  void joinAllUserChannels(const std::shared_ptr<Connection>& agent);
  // Pulls every agent its scope allows into the person's channel; how many came in.
  size_t joinUserChannelToAgents(const std::string& channel);
  // The channel's members on every node, given this node's count.
  size_t everywhere(const std::string& channel, size_t local);
  void changed(const std::string& channel);  // tells the other nodes

  ChannelRegistry& registry_;  // the hub's
  Delivery& delivery_;  // for the events of joins and leaves
  const ClusterLinkSlot& cluster_;
  storage::ChannelIndex& store_;
  moderator::Moderator* moderator_;
  AgentJoins agentJoins_;
};

}  // namespace halyx
