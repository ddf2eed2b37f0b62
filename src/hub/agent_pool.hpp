// The live connections of one pooled agent key, and which of them serves which session. Each
// session is served by one member for as long as that member lives: a new session goes to the
// member serving the fewest (ties broken by a hash of the session and the member, so that
// members that join at once split evenly); a member that leaves gives its sessions up, and each
// goes to another member with its next message. A member that joins takes new sessions only.
// In a cluster the pool spans the nodes: which member serves a session is the shared record's
// (SharedPools), and a session's messages wait here, in order, while its record is read.
// Safe from any thread; members are the connections themselves, told apart by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/cluster_link.hpp"
#include "hub/shared_pools.hpp"

namespace halyx {

class Participant;

class AgentPool : public std::enable_shared_from_this<AgentPool> {
 public:
  // Hands a message that waited for its session's record to the member serving it here.
  using Deliver = std::function<void(const Participant& member, const SharedText& text)>;
  // Sessions of a cluster-wide pool whose messages may wait for their record at once, and
  // messages each may hold: past them a message for the pool is dropped (and logged).
  static constexpr size_t kMaxWaitingSessions = 10'000;
  static constexpr size_t kMaxWaitingPerSession = 256;

  // A pool of this process alone. Sessions remembered; past it the session assigned longest
  // ago is given up (its next message assigns it again).
  explicit AgentPool(size_t maxSessions = 100'000) : maxSessions_(maxSessions) {}
  // A pool whose members may be on any node of the cluster, known by the agent's id.
  AgentPool(std::string agentID, SharedPools& shared, Deliver deliver)
      : maxSessions_(0), agentID_(std::move(agentID)), shared_(&shared), deliver_(std::move(deliver)) {}

  void join(const Participant* member);
  void leave(const Participant* member);
  // The member serving the session, assigned now when it has none; null when the pool is empty.
  // (This process's pools only.)
  const Participant* memberFor(std::string_view session);
  size_t members() const;
  size_t sessionsOf(const Participant* member) const;
  // The member's name in the cluster ("<node>/<serial>"); empty for a pool of this process alone.
  std::string nameOf(const Participant* member) const;

  // Whether the member is to get this message of the session now. In a cluster, a message of a
  // session whose record this node has not read yet is kept (once, however many members are
  // asked about it) and handed to the member serving the session here once it is known.
  bool serves(const Participant* member, std::string_view session, const SharedText& text);

 private:
  struct Member {
    const Participant* p;
    size_t sessions = 0;
    std::string name;  // in a cluster
  };
  Member* find(const Participant* p);
  Member* findNamed(const std::string& name);
  Member* choose(std::string_view session);
  const Participant* memberForLocked(std::string_view session);
  // In a cluster, with mu_ held: the live member serving the session by the record read here.
  std::optional<std::string> servingLocked(const std::string& session);
  void settled(const std::string& session, std::optional<std::string> member);

  const size_t maxSessions_;
  mutable std::mutex mu_;
  std::vector<Member> members_;
  std::unordered_map<std::string, const Participant*> bySession_;
  std::deque<std::string> assignedOrder_;  // oldest assignment first, for the bound

  // In a cluster.
  const std::string agentID_;
  SharedPools* shared_ = nullptr;
  const Deliver deliver_;
  uint64_t serial_ = 0;  // names the members that join here
  // Sessions whose record is being read, with their messages in arrival order.
  std::unordered_map<std::string, std::vector<SharedText>> waiting_;
  // The last message of each session handed over once its record was read: the delivery it came
  // with may still be asking about the other members, none of which is to get it again. An
  // entry goes with the session's next message; past the bound they are all forgotten.
  std::unordered_map<std::string, std::weak_ptr<const std::string>> handedOver_;
};

// Whether the participant is to get a message of the session: anyone not in a pool, or the
// member of its pool that serves the session. Messages of no session reach every member.
// `text` is the message itself, which a pool spanning nodes may keep until it knows its member.
bool servesSession(const Participant& p, std::string_view session, const SharedText& text = nullptr);

}  // namespace halyx
