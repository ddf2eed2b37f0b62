#include "router/session_owners.hpp"

#include <mutex>

#include "foundation/logger/log.hpp"
#include "router/router.hpp"
#include "storage/index.hpp"

namespace halyx::router {

SessionOwners::Admission SessionOwners::admit(const std::string& sessionID, const std::string& channel) {
  {
    std::shared_lock lk(m_);
    if (auto it = owners_.find(sessionID); it != owners_.end()) return {it->second.channel == channel, it->second.titled};
  }
  std::string owner = channel;
  bool needsNoTitle = false;
  if (store_) {
    auto session = store_->RoutingSession(sessionID);
    if (!session) {
      // Not known either way: the message goes on, and the next one asks again.
      Log("RouteMessage: failed to look up session {{sid}}: {{e}}", "sid", sessionID, "e", session.error());
      return {true, false};
    }
    if (*session) owner = (*session)->channelID;
    // A session the store does not hold is never given a title; one the store holds needs one
    // while it has the new session's title or none.
    needsNoTitle = !*session || (!(*session)->title.empty() && (*session)->title != kNewSessionTitle);
  }
  std::unique_lock lk(m_);
  // Another connection may have claimed the id meanwhile: the first claim holds.
  auto [it, added] = owners_.try_emplace(sessionID, Owner{owner, needsNoTitle});
  if (added && owners_.size() > capacity_) {
    owners_.clear();
    owners_.emplace(sessionID, Owner{owner, needsNoTitle});
    return {owner == channel, needsNoTitle};
  }
  return {it->second.channel == channel, it->second.titled};
}

bool SessionOwners::settled(std::string_view sessionID, bool needTitle) {
  std::shared_lock lk(m_);
  auto it = owners_.find(sessionID);
  return it != owners_.end() && (!needTitle || it->second.titled);
}

void SessionOwners::created(const std::string& sessionID, const std::string& channel) {
  std::unique_lock lk(m_);
  if (owners_.size() >= capacity_) owners_.clear();
  owners_.insert_or_assign(sessionID, Owner{channel});
}

void SessionOwners::titled(const std::string& sessionID) {
  std::unique_lock lk(m_);
  if (auto it = owners_.find(sessionID); it != owners_.end()) it->second.titled = true;
}

}  // namespace halyx::router
