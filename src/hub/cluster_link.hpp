// What the hub tells other hub processes and asks of them when it runs as one node of several:
// what it delivered, so they deliver it to their own members, and who is where beyond itself.
// A hub running alone has the null link: nobody beyond it, nothing to tell.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace halyx {

using SharedText = std::shared_ptr<const std::string>;

// Whom a delivery is for within its channel: everyone, only the members named, only agents, or
// no member at all (what the other nodes' hubs keep for themselves, such as a reply that ended).
struct Audience {
  std::vector<std::string> to;  // member ids; empty: everyone
  bool agentsOnly = false;
  // The session it belongs to, if any: of each agent pool only the member serving it gets it.
  std::string session;
  bool hubOnly = false;
};

class ClusterLink {
 public:
  virtual ~ClusterLink() = default;
  // The hub delivered this text to its own members of the channel; the other nodes deliver it to
  // theirs. False when no other node can have members anywhere (the hub runs alone).
  virtual bool forward(const std::string& channel, const SharedText& text, const Audience& audience) = 0;
  // The hub's own members of the channel changed (a join, a leave, a connection ended).
  virtual void membersChanged(const std::string& channel) = 0;
  // Members of the channel connected to other nodes.
  virtual size_t remoteMemberCount(const std::string& channel) = 0;
  // Humans' own channels that have members on other nodes: this node's agents are pulled into them.
  virtual std::vector<std::string> remoteUserChannels() = 0;
};

// The single process: no other node hears anything or has anyone.
class NullClusterLink final : public ClusterLink {
 public:
  bool forward(const std::string&, const SharedText&, const Audience&) override { return false; }
  void membersChanged(const std::string&) override {}
  size_t remoteMemberCount(const std::string&) override { return 0; }
  std::vector<std::string> remoteUserChannels() override { return {}; }
};

// Where the hub's parts find the link: the null one until a cluster node puts its own in, which
// it does before the first connection and never changes afterwards.
class ClusterLinkSlot {
 public:
  ClusterLinkSlot() = default;
  ClusterLinkSlot(const ClusterLinkSlot&) = delete;
  ClusterLinkSlot& operator=(const ClusterLinkSlot&) = delete;

  void set(ClusterLink& link) { link_ = &link; }
  ClusterLink& operator*() const { return *link_; }
  ClusterLink* operator->() const { return link_; }

 private:
  NullClusterLink alone_;
  ClusterLink* link_ = &alone_;
};

}  // namespace halyx
