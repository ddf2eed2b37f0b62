// Who is connected where across the nodes: each node publishes its own members per channel and
// a heartbeat, and mirrors everyone else's. A node whose heartbeats stop is declared gone by
// exactly one survivor, which then speaks for its members' departure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halyx::cluster {

struct Member {
  std::string id;
  std::string kind;  // "human" or "agent"
  std::string name;
};

// An agent of one node: it is pulled into every human's channel its scope allows, on that node,
// as soon as anything is said there.
struct Follower {
  std::string id;
  bool everyChannel = true;
  std::vector<std::string> patterns;  // otherwise: the channels it may be in
  std::string member;  // its name in its pool ("<node>/<serial>") when its key is pooled
  bool operator==(const Follower&) const = default;
};

// The members one node had in one channel.
struct ChannelMembers {
  std::string channel;
  std::vector<Member> members;
};

// A node declared gone, and what it left behind.
struct DepartedNode {
  std::string node;
  std::vector<ChannelMembers> channels;
};

class Presence {
 public:
  virtual ~Presence() = default;
  // This node's members of the channel, replacing what it published before; none removes it.
  virtual Status announce(const std::string& channel, const std::vector<Member>& members) = 0;
  // This node's agents, replacing what it published before (none: it has none now).
  virtual Status announceAgents(const std::vector<Follower>& agents) = 0;
  // Whether another live node has agents, or may have: one that never said (an earlier version
  // of this program) counts as having some.
  virtual bool agentsElsewhere() const = 0;
  // Tells the others this node is alive. True when they had declared it gone meanwhile: it must
  // then announce all its channels again.
  virtual Result<bool> heartbeat() = 0;
  // Nodes silent for too long that this node was the first to declare gone; their presence is
  // removed. None while this node's own heartbeats fail: the bucket is then out of reach (a
  // NATS cluster choosing a new leader for it, say) for the others too, and their silence over
  // that time says nothing of them; it counts from this node's next heartbeat stored.
  virtual std::vector<DepartedNode> claimSilentNodes() = 0;
  // Nodes alive now, this one included.
  virtual size_t liveNodes() const = 0;
  // Whether every other live node reads packs of deliveries (none is of an earlier version).
  virtual bool everyNodeReadsPacks() const = 0;
  // Members of the channel on other nodes: those each node published there, and for a human's
  // channel where a node published none yet, the agents it will pull in.
  virtual size_t remoteCount(const std::string& channel) const = 0;
  // The members remoteCount counts; an agent not published there yet has no name.
  virtual std::vector<Member> remoteMembers(const std::string& channel) const = 0;
  // The pool members of the agent on other live nodes.
  virtual std::vector<std::string> poolMembers(const std::string& agentID) const = 0;
  // Whether a pool member of another node is live: its node is, and has not published it gone.
  // One its node has not published yet counts as live.
  virtual bool poolMemberLive(const std::string& agentID, const std::string& member) const = 0;
  // Channels starting with `prefix` that have members on other nodes.
  virtual std::vector<std::string> remoteChannels(std::string_view prefix) const = 0;
  // What this node had published in an earlier life (before a restart), for departures.
  virtual std::vector<ChannelMembers> leftoverOfEarlierRun() const = 0;
  // Removes everything this node published (a clean stop), giving up at the deadline.
  virtual void withdraw(std::chrono::steady_clock::time_point deadline) = 0;
  // Every node's silence counts from now: none could send heartbeats while NATS was unreachable.
  virtual void forgiveSilence() = 0;
};

}  // namespace halyx::cluster
