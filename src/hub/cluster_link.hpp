// What the hub tells other hub processes and asks of them when it runs as one node of several:
// what it delivered, so they deliver it to their own members, and who is where beyond itself.
// A hub running alone has no link.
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
  // The hub delivered this text to its own members of the channel; the other nodes deliver it to theirs.
  virtual void forward(const std::string& channel, const SharedText& text, const Audience& audience) = 0;
  // The hub's own members of the channel changed (a join, a leave, a connection ended).
  virtual void membersChanged(const std::string& channel) = 0;
  // Members of the channel connected to other nodes.
  virtual size_t remoteMemberCount(const std::string& channel) = 0;
  // Humans' own channels that have members on other nodes: this node's agents are pulled into them.
  virtual std::vector<std::string> remoteUserChannels() = 0;
};

}  // namespace halyx
