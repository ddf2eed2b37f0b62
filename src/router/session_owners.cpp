#include "router/session_owners.hpp"

#include <mutex>

#include "foundation/logger/log.hpp"
#include "storage/index.hpp"

namespace halyx::router {

SessionOwners::Admission SessionOwners::admit(const std::string& sessionID, const std::string& channel) {
  {
    std::shared_lock lk(m_);
    if (auto it = owners_.find(sessionID); it != owners_.end()) return {it->second.channel == channel, it->second.titled};
  }
  std::string owner = channel;
  if (store_) {
    auto session = store_->RoutingSession(sessionID);
    if (!session) {
      // Not known either way: the message goes on, and the next one asks again.
      Log("RouteMessage: failed to look up session {{sid}}: {{e}}", "sid", sessionID, "e", session.error());
      return {true, false};
    }
    if (*session) owner = (*session)->channelID;
  }
  std::unique_lock lk(m_);
  // Another connection may have claimed the id meanwhile: the first claim holds.
  auto [it, added] = owners_.try_emplace(sessionID, Owner{owner});
  if (added && owners_.size() > capacity_) {
    owners_.clear();
    owners_.emplace(sessionID, Owner{owner});
    return {owner == channel, false};
  }
  return {it->second.channel == channel, it->second.titled};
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
