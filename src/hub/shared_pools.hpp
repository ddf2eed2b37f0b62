// Which member of a pooled agent serves which session when the pool has members on several
// nodes: one record per session, shared by every node, written by the first node that needs it
// (compare-and-set, so that two nodes cannot both assign) and read by the others. A hub running
// alone shares nothing: its pools decide for themselves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halyx {

class SharedPools {
 public:
  virtual ~SharedPools() = default;
  // This node's name: members are named "<node>/<serial>", unique in the cluster.
  virtual const std::string& node() const = 0;
  // The member recorded as serving the session, as this node last read or wrote it.
  virtual std::optional<std::string> recorded(const std::string& agentID, const std::string& session) = 0;
  // Whether a member of another node is live there (its node is live and has not said it left).
  virtual bool liveElsewhere(const std::string& agentID, const std::string& member) const = 0;
  // Off the caller's thread: reads the session's record and keeps it when its member is live;
  // otherwise records a live member in its place (one of `local`, this node's members, when the
  // member that left was this node's; else the least loaded of the pool). `done` gets the member
  // recorded, or nullopt when the record could not be reached. Never calls `done` before it
  // returns.
  using Settled = std::function<void(std::optional<std::string> member)>;
  virtual void settle(const std::string& agentID, const std::string& session, std::vector<std::string> local,
                      Settled done) = 0;
};

}  // namespace halyx
