// The live connections of one pooled agent key, and which of them serves which session. Each
// session is served by one member for as long as that member lives: a new session goes to the
// member serving the fewest (ties broken by a hash of the session and the member, so that
// members that join at once split evenly); a member that leaves gives its sessions up, and each
// goes to another member with its next message. A member that joins takes new sessions only.
// Safe from any thread; members are the connections themselves, told apart by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halyx {

class Participant;

class AgentPool {
 public:
  // Sessions remembered; past it the session assigned longest ago is given up (its next message
  // assigns it again).
  explicit AgentPool(size_t maxSessions = 100'000) : maxSessions_(maxSessions) {}

  void join(const Participant* member);
  void leave(const Participant* member);
  // The member serving the session, assigned now when it has none; null when the pool is empty.
  const Participant* memberFor(std::string_view session);
  size_t members() const;
  size_t sessionsOf(const Participant* member) const;

 private:
  struct Member {
    const Participant* p;
    size_t sessions = 0;
  };
  Member* find(const Participant* p);
  Member* choose(std::string_view session);

  const size_t maxSessions_;
  mutable std::mutex mu_;
  std::vector<Member> members_;
  std::unordered_map<std::string, const Participant*> bySession_;
  std::deque<std::string> assignedOrder_;  // oldest assignment first, for the bound
};

// Whether the participant is to get a message of the session: anyone not in a pool, or the
// member of its pool that serves the session. Messages of no session reach every member.
bool servesSession(const Participant& p, std::string_view session);

}  // namespace halyx
