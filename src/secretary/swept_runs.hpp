// The replies of a holder that died, recorded as stopped by the node that took its partition,
// remembered a while by session and sender. The dead holder's last publishes may reach the
// stream after that sweep: a later piece of a swept reply is dropped then, rather than begin a
// reply of its own that would record the same reply twice, cut in two; a late ending of it is
// dropped too. A new reply the sender begins (at index 0) is its own again.
//
// Pieces on disk do not tell whose they were: a reply swept from a directory counts for every
// sender of the session. Bounded: a session's entry goes a while after its first sweep, the
// oldest first when there are many.
//
// Not thread-safe: it belongs to one recording thread, like the sessions it records.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace halyx::secretary {

class SweptRuns {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SweptRuns(size_t limit = 4096, Clock::duration keep = std::chrono::minutes(5))
      : limit_(limit), keep_(keep) {}

  bool empty() const { return bySession_.empty(); }
  // The sender's reply in the session (by OpenRuns::keyOf) was swept; an empty sender: any.
  void add(const std::string& key, const std::string& sender, Clock::time_point now = Clock::now());
  // Whether what the sender streams into the session now may belong to a swept reply.
  bool contains(const std::string& key, const std::string& sender, Clock::time_point now = Clock::now());
  // The sender began a reply of its own in the session, or its swept reply's ending came.
  void forget(const std::string& key, const std::string& sender);

 private:
  struct Session {
    std::set<std::string> senders;  // swept
    bool anySender = false;
    std::set<std::string> since;  // began again since: no longer swept, whatever anySender says
    Clock::time_point added;
  };
  void expire(Clock::time_point now);

  size_t limit_;
  Clock::duration keep_;
  std::unordered_map<std::string, Session> bySession_;
  std::deque<std::pair<std::string, Clock::time_point>> order_;  // by session, oldest first
};

}  // namespace halyx::secretary
