#include "cluster/floor_sharing.hpp"

#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"
#include "platform/thread_name.hpp"

namespace halyx::cluster {

// Without NATS nothing is written; the thread looks again this often in case the news that the
// connection is back went astray.
constexpr auto kDisconnectedRecheck = std::chrono::seconds(1);

void FloorSharing::start() {
  thread_ = std::thread([this] {
    platform::nameThisThread("cluster-floors");
    run();
  });
}

void FloorSharing::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void FloorSharing::agentsSeen() {
  std::lock_guard lk(mu_);
  agentsSeen_ = true;
  wake_.notify_one();
}

void FloorSharing::reconnected() {
  std::lock_guard lk(mu_);
  wake_.notify_one();
}

void FloorSharing::taken(const std::string& channel, const std::string& sessionID, const std::string& speakerID,
                         bool streaming) {
  auto now = std::chrono::steady_clock::now();
  // A floor nobody else needs is two key-value writes per reply saved. Asked under the lock:
  // members seen elsewhere a moment later find the floor unshared and share it (shareFloorsIn),
  // whichever comes first.
  std::lock_guard lk(mu_);
  if (!sharedWith_(channel) && !floorsWritten_.contains(sessionID)) {
    floorsUnshared_.insert_or_assign(sessionID, Unshared{channel, speakerID, streaming});
    return;
  }
  floorsUnshared_.erase(sessionID);
  // Every piece of a reply renews the floor here; the others hear of it a few times per idle limit.
  if (auto it = floorsWritten_.find(sessionID);
      it != floorsWritten_.end() && it->second.streaming == streaming && now - it->second.at < floorIdle_ / 4)
    return;
  floorsWritten_[sessionID] = {now, streaming};
  floorWrites_[sessionID] = moderator::RemoteFloor{speakerID, text::unixMillis(), streaming};
  wake_.notify_one();
}

void FloorSharing::shareFloorsIn(const std::string& channel) {
  std::lock_guard lk(mu_);
  bool any = false;
  for (auto it = floorsUnshared_.begin(); it != floorsUnshared_.end();) {
    if (it->second.channel != channel) {
      ++it;
      continue;
    }
    floorWrites_[it->first] = moderator::RemoteFloor{it->second.speakerID, text::unixMillis(), it->second.streaming};
    floorsWritten_[it->first] = {std::chrono::steady_clock::now(), it->second.streaming};
    it = floorsUnshared_.erase(it);
    any = true;
  }
  if (any) wake_.notify_one();
}

void FloorSharing::released(const std::string& sessionID) {
  bool shared = store_.floorOf(sessionID).has_value();
  std::lock_guard lk(mu_);
  floorsUnshared_.erase(sessionID);
  // Most replies end in sessions whose floor the others never heard of.
  if (!floorsWritten_.erase(sessionID) && !shared) return;
  floorWrites_[sessionID] = std::nullopt;
  wake_.notify_one();
}

std::optional<moderator::RemoteFloor> FloorSharing::heldElsewhere(const std::string& sessionID) {
  return store_.floorOf(sessionID);
}

void FloorSharing::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait_for(lk, kDisconnectedRecheck, [&] {
      return stopping_ || (client_.connected() && (!floorWrites_.empty() || agentsSeen_));
    });
    if (stopping_) return;
    // Without NATS every write would wait out its time limit: they wait for the connection.
    if (!client_.connected() || (floorWrites_.empty() && !agentsSeen_)) continue;
    if (std::exchange(agentsSeen_, false)) {
      // Floors held here unshared go to the others now, as though just taken.
      for (const auto& [session, held] : floorsUnshared_) {
        floorWrites_[session] = moderator::RemoteFloor{held.speakerID, text::unixMillis(), held.streaming};
        floorsWritten_[session] = {std::chrono::steady_clock::now(), held.streaming};
      }
      floorsUnshared_.clear();
    }
    std::map<std::string, std::optional<moderator::RemoteFloor>> floors;
    floors.swap(floorWrites_);
    lk.unlock();
    for (const auto& [session, floor] : floors) writeFloor(session, floor);
    lk.lock();
  }
}

void FloorSharing::writeFloor(const std::string& sessionID, const std::optional<moderator::RemoteFloor>& floor) {
  if (!floor) {
    if (auto st = store_.releaseFloor(sessionID); !st)
      Log("cluster: releasing the floor of {{s}} failed: {{e}}", "s", sessionID, "e", st.error());
    return;
  }
  auto claim = store_.claimFloor(sessionID, *floor, floorIdle_);
  if (!claim) {
    Log("cluster: publishing the floor of {{s}} failed: {{e}}", "s", sessionID, "e", claim.error());
    return;
  }
  if (claim->held) return;
  // Another node gave the floor at the same moment and its swap came first.
  Log("cluster: {{p}} lost the floor of session {{s}} to {{h}} through node {{n}}", "p", floor->speakerID, "s", sessionID,
      "h", claim->holder, "n", claim->node);
  {
    std::lock_guard lk(mu_);
    floorsWritten_.erase(sessionID);
  }
  if (moderator_) moderator_->FloorTakenElsewhere(sessionID, floor->speakerID);
}

}  // namespace halyx::cluster
