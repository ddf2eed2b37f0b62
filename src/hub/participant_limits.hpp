// What one participant (a signed-in human, or everything connected with one agent key) may do
// on this node, whichever of its connections it uses: how many connections it holds, how many
// chat messages it sends per channel and window, how many history requests it makes and how many
// sessions a human opens per hour. Every connection of a participant shares one Budget, so
// opening more connections buys no more room; the table forgets a participant once it has no
// connection and every window it counted in has ended, so its size follows the participants
// seen lately, not what they send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hub/rate_limit.hpp"

namespace halyx {

struct ParticipantLimitOptions {
  int64_t connectionsPerHuman = 8;
  int64_t connectionsPerAgent = 16;  // an agent is one key: every connection made with it
  int64_t historyRequestsPerWindow = 10;
  int64_t sessionsPerHour = 600;
};

// The windows of one participant. Safe from any thread (its connections read on several).
class ParticipantBudget {
 public:
  ParticipantBudget(int64_t chatLimit, int64_t historyLimit, int64_t sessionsPerHour)
      : chatLimit_(chatLimit), historyLimit_(historyLimit), sessionsPerHour_(sessionsPerHour) {}

  // Counts a chat message for the channel it is routed to: 0 when it may pass, otherwise the
  // whole seconds left in that window (at least 1).
  int64_t countChat(const std::string& channel, int64_t nowMillis);
  // The same for a history request; one window for all channels.
  int64_t countHistory(int64_t nowMillis);
  // Takes one of the hour's new sessions; 0 when taken, otherwise the seconds until the hour ends.
  int64_t reserveSession(int64_t nowMillis);
  // Gives back a reservation that created no session.
  void unreserveSession();
  // Whether every window has ended by `nowMillis`: nothing would be lost by forgetting it.
  bool idle(int64_t nowMillis);

 private:
  friend class ParticipantLimits;
  std::mutex m_;
  std::atomic<int64_t> chatLimit_;  // the latest connection's, should an agent key's rate change
  const int64_t historyLimit_, sessionsPerHour_;
  std::unordered_map<std::string, RateLimitState> chat_;  // by routed channel
  size_t sweepAt_ = 16;  // chat_ drops its ended windows when it grows to this
  RateLimitState history_, sessions_;
  int64_t connections_ = 0;  // under ParticipantLimits::m_
};

class ParticipantLimits {
 public:
  explicit ParticipantLimits(ParticipantLimitOptions options) : options_(options) {}

  // A live connection's share of its participant's budget; gives the connection back when it
  // goes (or at release()).
  class Slot {
   public:
    Slot() = default;
    Slot(ParticipantLimits* owner, std::shared_ptr<ParticipantBudget> budget)
        : owner_(owner), budget_(std::move(budget)) {}
    Slot(Slot&& o) noexcept : owner_(o.owner_), budget_(std::move(o.budget_)) { o.owner_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { release(); }
    void release();
    ParticipantBudget* operator->() const { return budget_.get(); }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    ParticipantLimits* owner_ = nullptr;
    std::shared_ptr<ParticipantBudget> budget_;
  };

  // A slot for one more connection of the participant; an empty slot when it holds as many as
  // it may. `chatLimit` is its chat messages per window (an agent key may set its own); 0 for
  // the default of its kind.
  Slot acquire(const std::string& participantID, bool agent, int64_t chatLimit = 0);
  // Whether the participant holds as many connections as it may (another would be refused).
  bool full(const std::string& participantID, bool agent);
  // Participants remembered, for tests and the bound.
  size_t size();

 private:
  void release(const std::shared_ptr<ParticipantBudget>& budget);
  // Forgets participants without connections whose windows have all ended.
  void sweep(int64_t nowMillis);

  const ParticipantLimitOptions options_;
  std::mutex m_;
  std::unordered_map<std::string, std::shared_ptr<ParticipantBudget>> budgets_;
  size_t sweepAt_ = 64;
};

}  // namespace halyx
