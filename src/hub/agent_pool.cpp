#include "hub/agent_pool.hpp"

#include <algorithm>
#include <cstdint>

#include "core/stable_hash.hpp"
#include "hub/participant.hpp"

namespace halyx {

void AgentPool::join(const Participant* member) {
  std::lock_guard lk(mu_);
  if (!find(member)) members_.push_back({member});
}

void AgentPool::leave(const Participant* member) {
  std::lock_guard lk(mu_);
  std::erase_if(members_, [&](const Member& m) { return m.p == member; });
  // Its sessions are forgotten; the order list keeps their names until they come round, and
  // an entry whose session has been assigned again since is skipped there.
  std::erase_if(bySession_, [&](const auto& s) { return s.second == member; });
}

AgentPool::Member* AgentPool::find(const Participant* p) {
  for (auto& m : members_)
    if (m.p == p) return &m;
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

bool servesSession(const Participant& p, std::string_view session) {
  return !p.pool || session.empty() || p.pool->memberFor(session) == &p;
}

}  // namespace halyx
