// Presence in a JetStream key-value bucket, "halyx_<cluster>": "n.<node>" holds each node's
// heartbeat (the time it was written, and whether the node reads packs of deliveries), "m.<channel token>.<node>" its members of a channel as a JSON array and "a.<node>"
// its agents (who are pulled into every human's channel there). Every node
// watches the whole bucket and keeps a mirror of it, so reading it costs no round trip; the
// bucket's other keys (the floors') are handed on as they come.
#pragma once

#include <chrono>
#include <deque>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/presence.hpp"
#include "platform/nats_client.hpp"

namespace halyx::cluster {

class KvPresence final : public Presence {
 public:
  struct Settings {
    std::string cluster;
    std::string node;
    int replicas = 1;  // copies of the bucket the NATS servers keep
    // A node is declared gone after this long without a heartbeat.
    std::chrono::milliseconds silenceLimit{3000};
    // Channels the other nodes' agents are pulled into (the humans' own).
    std::string followedPrefix = "#user_";
    // Called from the watch's thread when another node's agents are first seen.
    std::function<void()> agentsSeen;
    // Called from the watch's thread when a channel first has members on another node.
    std::function<void(const std::string& channel)> remoteChannelSeen;
    // Called from the watch's thread with each entry of a key that is not presence's, from the
    // bucket's earlier entries on.
    std::function<void(const nats::KvEntry& e)> otherEntry;
    // Called once this node has declared another gone, before removing that node's presence:
    // what else the node held in the bucket goes too.
    std::function<void(const std::string& node)> nodeGone;
  };
  // Opens the bucket and waits until the mirror holds what the bucket held.
  static Result<std::unique_ptr<KvPresence>> open(nats::Client& client, Settings settings);
  ~KvPresence() override;

  Status announce(const std::string& channel, const std::vector<Member>& members) override;
  Status announceAgents(const std::vector<Follower>& agents) override;
  bool agentsElsewhere() const override;
  Result<bool> heartbeat() override;
  std::vector<DepartedNode> claimSilentNodes() override;
  bool everyNodeReadsPacks() const override;
  size_t liveNodes() const override;
  size_t remoteCount(const std::string& channel) const override;
  std::vector<Member> remoteMembers(const std::string& channel) const override;
  std::vector<std::string> remoteChannels(std::string_view prefix) const override;
  std::vector<std::string> poolMembers(const std::string& agentID) const override;
  bool poolMemberLive(const std::string& agentID, const std::string& member) const override;
  std::vector<ChannelMembers> leftoverOfEarlierRun() const override { return leftover_; }
  void withdraw(std::chrono::steady_clock::time_point deadline) override;
  void forgiveSilence() override;

 private:
  KvPresence(std::unique_ptr<nats::KvBucket> bucket, Settings settings)
      : bucket_(std::move(bucket)), settings_(std::move(settings)) {}
  Result<bool> beatOnce();
  void apply(const nats::KvEntry& e);  // on the watch's thread
  void applyAgents(const nats::KvEntry& e);
  std::string membersKey(const std::string& channel, const std::string& node) const;
  // Calls seen(member) for each member of the channel on other nodes; with mu_ held.
  template <class Seen>
  void eachRemoteMember(const std::string& channel, Seen seen) const;

  struct NodeSeen {
    std::chrono::steady_clock::time_point lastSeen;
    uint64_t revision = 0;
    bool gone = false;
    bool readsPacks = false;  // its heartbeat says so
  };

  std::unique_ptr<nats::KvBucket> bucket_;
  Settings settings_;
  std::unique_ptr<nats::KvWatch> watch_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::vector<Member>>> members_;  // channel → node → members
  std::map<std::string, NodeSeen> nodes_;
  std::map<std::string, std::vector<Follower>> agents_;  // by node, other nodes only
  // Pool members ("<agent>\n<member>") another node published and then no longer: gone, though
  // their node lives. The oldest are forgotten past the bound.
  static constexpr size_t kDepartedKept = 10'000;
  std::set<std::string> departed_;
  std::deque<std::string> departedOrder_;
  void noteDeparted(const std::vector<Follower>& before, const std::vector<Follower>& after);  // with mu_ held
  std::map<std::string, uint64_t> announced_;  // this node's keys and their revisions
  uint64_t heartbeatRevision_ = 0;
  bool beatFailing_ = false;  // under mu_: this node's last heartbeat was not stored
  std::vector<ChannelMembers> leftover_;
  bool opened_ = false;  // under mu_: the bucket's earlier entries have all been read
};

}  // namespace halyx::cluster
