/*
 * Keeps swept replies in a map by session, beside a queue of first-sweep times that decides what
 * goes. Adding and asking drop expired entries first. Forgetting leaves the queue alone, so a
 * place counts only while its time matches the entry's.
 */
#include "secretary/swept_runs.hpp"

namespace halyx::secretary {

void SweptRuns::add(const std::string& key, const std::string& sender, Clock::time_point now) {
  expire(now);
  auto [it, added] = bySession_.try_emplace(key);
  Session& s = it->second;
  if (sender.empty()) {
    s.anySender = true;
    // A new sweep for any sender also covers those that had begun again.
    s.since.clear();
  } else {
    s.senders.insert(sender);
    s.since.erase(sender);
  }
  if (!added) return;  // it goes when it would have, as one entry
  s.added = now;
  order_.emplace_back(key, now);
  // Adding and forgetting one key repeatedly grows only the queue, hence its own bound: 8192
  // places at the default limit of 4096.
  while (bySession_.size() > limit_ || order_.size() > 2 * limit_) {
    auto& [oldest, at] = order_.front();
    if (auto o = bySession_.find(oldest); o != bySession_.end() && o->second.added == at) bySession_.erase(o);
    order_.pop_front();
  }
}

bool SweptRuns::contains(const std::string& key, const std::string& sender, Clock::time_point now) {
  expire(now);
  auto it = bySession_.find(key);
  if (it == bySession_.end()) return false;
  const Session& s = it->second;
  return !s.since.contains(sender) && (s.anySender || s.senders.contains(sender));
}

void SweptRuns::forget(const std::string& key, const std::string& sender) {
  auto it = bySession_.find(key);
  if (it == bySession_.end()) return;
  Session& s = it->second;
  s.senders.erase(sender);
  if (s.anySender) s.since.insert(sender);
  // With anySender set the entry must stay, since it still counts for the other senders.
  if (!s.anySender && s.senders.empty()) bySession_.erase(it);
}

void SweptRuns::expire(Clock::time_point now) {
  // A place in the order whose session was forgotten and swept anew since is skipped.
  while (!order_.empty() && now - order_.front().second >= keep_) {
    auto& [key, at] = order_.front();
    if (auto it = bySession_.find(key); it != bySession_.end() && it->second.added == at) bySession_.erase(it);
    order_.pop_front();
  }
}

}  // namespace halyx::secretary
