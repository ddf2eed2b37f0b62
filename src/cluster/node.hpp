// This process as one node of several: joins the hub to the bus and to presence, and keeps who is
// where across the nodes. Deliveries from other nodes go straight to the hub's members on the
// client's threads; everything that waits on the NATS server (presence, heartbeats, declaring
// silent nodes gone) runs on the node's own thread, never on an I/O thread. Floors are shared
// by the floor sharing it starts beside itself, on the same connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cluster/bus.hpp"
#include "cluster/floor_sharing.hpp"
#include "cluster/kv_floors.hpp"
#include "cluster/pool_records.hpp"
#include "cluster/presence.hpp"
#include "hub/cluster_link.hpp"
#include "moderator/moderator.hpp"
#include "platform/nats_client.hpp"

namespace halyx {
class ChannelRegistry;
class Delivery;
class Hub;
class Membership;
}

namespace halyx::cluster {

struct ClusterOptions {
  std::string name;     // the cluster: nodes with the same name share channels
  std::string nodeId;   // unique within the cluster
  std::vector<std::string> natsUrls;  // one server, or the servers of a NATS cluster
  int partitions = 8;
  std::chrono::milliseconds heartbeatEvery{1000};
  int missedHeartbeats = 3;  // a node silent this many heartbeats is gone
  // The moderators' floor_idle_seconds: a floor is renewed for the others at most every quarter of it.
  std::chrono::milliseconds floorIdle{120'000};
};

class ClusterNode final : public ClusterLink {
 public:
  // Connects, reads the cluster's presence and starts the node's thread; the hub and the
  // moderator (which may be null) are linked.
  static Result<std::unique_ptr<ClusterNode>> start(const ClusterOptions& options, Hub& hub,
                                                    moderator::Moderator* moderator);
  ~ClusterNode() override;
  // A clean stop, once the hub has closed its connections: waits until they have left their
  // channels (or the deadline), tells the other nodes of any member still here, and removes this
  // node's presence.
  void stop(std::chrono::steady_clock::time_point deadline);

  bool forward(const std::string& channel, const SharedText& text, const Audience& audience) override;
  void membersChanged(const std::string& channel) override;
  size_t remoteMemberCount(const std::string& channel) override;
  // Nodes of the cluster alive now, this one included.
  size_t liveNodes() const { return presence_->liveNodes(); }
  // Whether the node's connection to NATS is up (for /ready).
  bool connected() const;
  std::vector<std::string> remoteUserChannels() override;

 private:
  ClusterNode(ClusterOptions options, Hub& hub);
  void run();
  void reconnected();  // on a client thread, when the connection to NATS is back
  // What another node delivered, on a client thread. With agents here, a human's channel heard
  // of for the first time has them pulled in before the delivery, so they miss nothing of it.
  void received(const std::string& channel, const SharedText& text, const Audience& audience);
  // Publishes this node's agents when they changed, following every channel while there are any.
  void publishAgents(bool always);
  // Follows or leaves each channel on the bus and publishes this node's members there.
  void publishMembers(const std::set<std::string>& channels);
  std::vector<Member> membersHere(const std::string& channel) const;
  // Tells every member on every node that these members left: members of a node that is gone
  // (this one's earlier run, or another), or this node's own as it stops.
  void announceDeparture(const std::vector<ChannelMembers>& channels, bool ofAnotherNode);

  const ClusterOptions options_;
  Hub& hub_;  // for its live connections, at the stop
  ChannelRegistry& registry_;
  Delivery& delivery_;
  Membership& membership_;
  std::unique_ptr<nats::Client> client_;
  std::unique_ptr<Bus> bus_;
  // Declared ahead of presence, whose watch brings the floors' entries too.
  std::unique_ptr<KvFloors> floors_;
  std::unique_ptr<FloorSharing> floorSharing_;
  std::unique_ptr<Presence> presence_;
  std::unique_ptr<PoolRecords> pools_;  // who serves which session of each pooled agent

  // Following and leaving channels on the bus, each decided from the registry under it, so that a
  // leave seen by the thread never undoes a join that came after it.
  std::mutex followMu_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::set<std::string> changed_;       // channels whose members this node must publish again
  std::deque<std::string> pullInto_;    // other nodes' user channels this node's agents join
  bool stopping_ = false;
  bool agentsChanged_ = true;  // under mu_: the agents must be compared with those published
  std::thread thread_;
  // On the thread; none until the first list went out. A node without agents says so too: one
  // that never did counts, for the others, as one that may have some (a node of an earlier
  // version), and they share every floor with it.
  std::optional<std::vector<Follower>> agentsPublished_;
  std::atomic<bool> followingAll_{false};
  // Humans' channels this node's agents were pulled into on a delivery; bounded by the registry's
  // channels (a channel whose members here are gone leaves it).
  std::mutex pulledMu_;
  std::set<std::string> pulled_;
  std::atomic<bool> departed_{false};  // stopped: nothing more goes to the other nodes
};

}  // namespace halyx::cluster
