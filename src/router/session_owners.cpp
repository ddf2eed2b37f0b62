#include "router/session_owners.hpp"

#include <mutex>

#include "foundation/logger/log.hpp"
#include "storage/session_store.hpp"

namespace halyx::router {

bool SessionOwners::admit(const std::string& sessionID, const std::string& channel) {
  {
    std::shared_lock lk(m_);
    if (auto it = owners_.find(sessionID); it != owners_.end()) return it->second == channel;
  }
  std::string owner = channel;
  if (store_) {
    auto session = store_->GetSession(sessionID);
    if (!session) {
      // Not known either way: the message goes on, and the next one asks again.
      Log("RouteMessage: failed to look up session {{sid}}: {{e}}", "sid", sessionID, "e", session.error());
      return true;
    }
    if (*session) owner = (*session)->channelID;
  }
  std::unique_lock lk(m_);
  // Another connection may have claimed the id meanwhile: the first claim holds.
  auto [it, added] = owners_.try_emplace(sessionID, owner);
  if (added && owners_.size() > capacity_) {
    owners_.clear();
    owners_.emplace(sessionID, owner);
    return owner == channel;
  }
  return it->second == channel;
}

void SessionOwners::created(const std::string& sessionID, const std::string& channel) {
  std::unique_lock lk(m_);
  if (owners_.size() >= capacity_) owners_.clear();
  owners_.insert_or_assign(sessionID, channel);
}

}  // namespace halyx::router
