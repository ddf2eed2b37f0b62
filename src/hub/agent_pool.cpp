#include "hub/agent_pool.hpp"

#include <algorithm>
#include <cstdint>

#include "core/stable_hash.hpp"
#include "foundation/logger/log.hpp"
#include "hub/participant.hpp"

namespace halyx {

void AgentPool::join(const Participant* member) {
  std::lock_guard lk(mu_);
  if (find(member)) return;
  members_.push_back({member});
  if (shared_) members_.back().name = shared_->node() + "/" + std::to_string(++serial_);
}

void AgentPool::leave(const Participant* member) {
  std::lock_guard lk(mu_);
  std::erase_if(members_, [&](const Member& m) { return m.p == member; });
  // Its sessions are forgotten; the order list keeps their names until they come round, and
  // an entry whose session has been assigned again since is skipped there. In a cluster the
  // record still names it: the next message of each session finds it gone and records another.
  std::erase_if(bySession_, [&](const auto& s) { return s.second == member; });
}

AgentPool::Member* AgentPool::find(const Participant* p) {
  for (auto& m : members_)
    if (m.p == p) return &m;
  return nullptr;
}

AgentPool::Member* AgentPool::findNamed(const std::string& name) {
  for (auto& m : members_)
    if (m.name == name) return &m;
  return nullptr;
}

AgentPool::Member* AgentPool::choose(std::string_view session) {
  Member* best = nullptr;
  uint64_t bestHash = 0;
  for (auto& m : members_) {
    uint64_t h = stableHash(session, reinterpret_cast<uintptr_t>(m.p));
    if (!best || m.sessions < best->sessions || (m.sessions == best->sessions && h > bestHash)) {
      best = &m;
      bestHash = h;
    }
  }
  return best;
}

const Participant* AgentPool::memberFor(std::string_view session) {
  std::lock_guard lk(mu_);
  return memberForLocked(session);
}

const Participant* AgentPool::memberForLocked(std::string_view session) {
  std::string key(session);
  if (auto it = bySession_.find(key); it != bySession_.end()) return it->second;
  Member* m = choose(session);
  if (!m) return nullptr;
  ++m->sessions;
  bySession_.emplace(key, m->p);
  assignedOrder_.push_back(std::move(key));
  while (assignedOrder_.size() > maxSessions_) {
    auto old = bySession_.find(assignedOrder_.front());
    if (old != bySession_.end()) {
      if (Member* owner = find(old->second)) --owner->sessions;
      bySession_.erase(old);
    }
    assignedOrder_.pop_front();
  }
  return m->p;
}

std::optional<std::string> AgentPool::servingLocked(const std::string& session) {
  auto member = shared_->recorded(agentID_, session);
  if (!member) return std::nullopt;
  bool here = member->starts_with(shared_->node() + "/");
  bool live = here ? findNamed(*member) != nullptr : shared_->liveElsewhere(agentID_, *member);
  if (!live) return std::nullopt;
  return member;
}

bool AgentPool::serves(const Participant* member, std::string_view session, const SharedText& text) {
  if (!shared_) {
    std::lock_guard lk(mu_);
    return memberForLocked(session) == member;
  }
  std::string key(session);
  std::vector<std::string> local;
  {
    std::lock_guard lk(mu_);
    if (auto w = waiting_.find(key); w != waiting_.end()) {
      // One delivery asks about each member of the pool with the same text: it is kept once.
      if (text && (w->second.empty() || w->second.back() != text)) {
        if (w->second.size() < kMaxWaitingPerSession)
          w->second.push_back(text);
        else
          Log("agent pool {{a}}: session {{s}} has {{n}} messages waiting for its member; one dropped", "a", agentID_,
              "s", key, "n", w->second.size());
      }
      return false;
    }
    if (auto serving = servingLocked(key)) {
      if (auto h = handedOver_.find(key); h != handedOver_.end()) {
        if (text && h->second.lock() == text) return false;
        handedOver_.erase(h);
      }
      const Member* mine = find(member);
      return mine && mine->name == *serving;
    }
    if (!text) return false;
    if (waiting_.size() >= kMaxWaitingSessions) {
      Log("agent pool {{a}}: {{n}} sessions wait for their member; a message of {{s}} dropped", "a", agentID_, "n",
          waiting_.size(), "s", key);
      return false;
    }
    waiting_[key].push_back(text);
    for (const auto& m : members_) local.push_back(m.name);
  }
  shared_->settle(agentID_, key, std::move(local), [weak = weak_from_this(), key](std::optional<std::string> serving) {
    if (auto pool = weak.lock()) pool->settled(key, std::move(serving));
  });
  return false;
}

void AgentPool::settled(const std::string& session, std::optional<std::string> serving) {
  std::lock_guard lk(mu_);
  auto waiting = waiting_.extract(session);
  if (waiting.empty()) return;
  const Member* target = nullptr;
  if (serving) {
    target = findNamed(*serving);
  } else if ((target = choose(session))) {
    // Without the record, a member here serves: the session is answered, perhaps twice.
    Log("agent pool {{a}}: the record of session {{s}} could not be read; {{m}} serves it here", "a", agentID_, "s",
        session, "m", target->name);
  }
  // Handed over while the lock is held: a later message of the session, which goes straight
  // to its member once the record is known here, cannot overtake these.
  if (target)
    for (const auto& text : waiting.mapped()) deliver_(*target->p, text);
  if (handedOver_.size() >= kMaxWaitingSessions) handedOver_.clear();
  handedOver_[session] = waiting.mapped().back();
}

size_t AgentPool::members() const {
  std::lock_guard lk(mu_);
  return members_.size();
}

size_t AgentPool::sessionsOf(const Participant* member) const {
  std::lock_guard lk(mu_);
  for (const auto& m : members_)
    if (m.p == member) return m.sessions;
  return 0;
}

std::string AgentPool::nameOf(const Participant* member) const {
  std::lock_guard lk(mu_);
  for (const auto& m : members_)
    if (m.p == member) return m.name;
  return {};
}

bool servesSession(const Participant& p, std::string_view session, const SharedText& text) {
  return !p.pool || session.empty() || p.pool->serves(&p, session, text);
}

}  // namespace halyx
