/*
 * Counts what a participant sends in fixed windows and how many connections it holds. acquire()
 * finds or makes the budget and hands out a Slot, through which the connection reaches the
 * counters and which gives the connection back when it goes. sweep() takes a budget's lock while
 * the table's is held; no budget method takes the table's, so the two cannot deadlock.
 */
#include "hub/participant_limits.hpp"

#include <algorithm>

#include "core/text_forms.hpp"

namespace halyx {
namespace {

constexpr int64_t kSessionWindowMillis = 3'600'000;

}  // namespace

int64_t ParticipantBudget::countChat(const std::string& channel, int64_t nowMillis) {
  std::lock_guard lk(m_);
  auto it = chat_.find(channel);
  if (it == chat_.end()) {
    // A participant may speak in many channels over time; windows that ended hold nothing.
    if (chat_.size() >= sweepAt_) {
      std::erase_if(chat_, [nowMillis](const auto& w) { return w.second.resetTime < nowMillis; });
      // With 12 windows left the next sweep waits for 24, with 5 left for 16, so its cost is
      // spread over many new channels.
      sweepAt_ = std::max<size_t>(16, 2 * chat_.size());
    }
    it = chat_.emplace(channel, RateLimitState{}).first;
  }
  return countInWindow(it->second, nowMillis, chatLimit_.load(std::memory_order_relaxed));
}

int64_t ParticipantBudget::countHistory(int64_t nowMillis) {
  std::lock_guard lk(m_);
  return countInWindow(history_, nowMillis, historyLimit_);
}

int64_t ParticipantBudget::reserveSession(int64_t nowMillis) {
  std::lock_guard lk(m_);
  if (sessions_.resetTime < nowMillis) sessions_ = {0, nowMillis + kSessionWindowMillis};
  // A refusal is not counted here. With 90,500 ms left the answer is 90 seconds; with 400 ms the
  // division gives 0, which would mean taken, so it is raised to 1.
  if (sessions_.count >= sessionsPerHour_) return std::max<int64_t>(1, (sessions_.resetTime - nowMillis) / 1000);
  ++sessions_.count;
  return 0;
}

void ParticipantBudget::unreserveSession() {
  std::lock_guard lk(m_);
  if (sessions_.count > 0) --sessions_.count;
}

bool ParticipantBudget::idle(int64_t nowMillis) {
  std::lock_guard lk(m_);
  if (history_.resetTime >= nowMillis || sessions_.resetTime >= nowMillis) return false;
  return std::none_of(chat_.begin(), chat_.end(), [nowMillis](const auto& w) { return w.second.resetTime >= nowMillis; });
}

ParticipantLimits::Slot& ParticipantLimits::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    budget_ = std::move(o.budget_);
    o.owner_ = nullptr;
  }
  return *this;
}

void ParticipantLimits::Slot::release() {
  if (owner_ && budget_) owner_->release(budget_);
  // Without an owner a second release, such as the destructor's, does nothing. The budget stays
  // reachable through the slot.
  owner_ = nullptr;
}

ParticipantLimits::Slot ParticipantLimits::acquire(const std::string& participantID, bool agent, int64_t chatLimit) {
  int64_t now = text::unixMillis();
  if (chatLimit <= 0) chatLimit = agent ? kAgentMessagesPerWindow : kHumanMessagesPerWindow;
  std::lock_guard lk(m_);
  // Swept before the lookup: a new entry has no connection and no running window, so a sweep after
  // it would erase it under the reference.
  if (budgets_.size() >= sweepAt_) sweep(now);
  auto& budget = budgets_[participantID];
  if (!budget)
    budget = std::make_shared<ParticipantBudget>(chatLimit, options_.historyRequestsPerWindow, options_.sessionsPerHour);
  if (budget->connections_ >= (agent ? options_.connectionsPerAgent : options_.connectionsPerHuman)) return {};
  // A refused connection does not get here and leaves the limit alone. The value is atomic because
  // countChat() reads it under the budget's lock, not this one.
  budget->chatLimit_.store(chatLimit, std::memory_order_relaxed);
  ++budget->connections_;
  return Slot(this, budget);
}

bool ParticipantLimits::full(const std::string& participantID, bool agent) {
  std::lock_guard lk(m_);
  auto it = budgets_.find(participantID);
  return it != budgets_.end() &&
         it->second->connections_ >= (agent ? options_.connectionsPerAgent : options_.connectionsPerHuman);
}

size_t ParticipantLimits::size() {
  std::lock_guard lk(m_);
  return budgets_.size();
}

void ParticipantLimits::release(const std::shared_ptr<ParticipantBudget>& budget) {
  std::lock_guard lk(m_);
  --budget->connections_;
}

void ParticipantLimits::sweep(int64_t nowMillis) {
  std::erase_if(budgets_, [nowMillis](const auto& entry) {
    return entry.second->connections_ == 0 && entry.second->idle(nowMillis);
  });
  sweepAt_ = std::max<size_t>(64, 2 * budgets_.size());
}

}  // namespace halyx
