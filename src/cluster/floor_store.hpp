// The floors of sessions as every node sees them: one key per session, taken and renewed by
// compare-and-swap, so that of two nodes giving a session's floor at the same moment exactly one
// succeeds and the other learns who holds it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "moderator/shared_floors.hpp"

namespace halyx::cluster {

struct FloorClaim {
  bool held = true;  // false: another speaker holds the floor
  std::string holder;
  std::string node;  // the node the holder speaks through
};

class FloorStore {
 public:
  virtual ~FloorStore() = default;
  // Takes or renews the session's floor for floor.speakerID. A floor held by another speaker
  // through another node is taken only once it is not streaming or has been silent for
  // `idleLimit` (zero or less: never).
  virtual Result<FloorClaim> claimFloor(const std::string& sessionID, const moderator::RemoteFloor& floor,
                                        std::chrono::milliseconds idleLimit) = 0;
  // Removes the session's floor if this node still holds it.
  virtual Status releaseFloor(const std::string& sessionID) = 0;
  // The session's floor when held through another node, from the local mirror: no round trip.
  virtual std::optional<moderator::RemoteFloor> floorOf(const std::string& sessionID) const = 0;
};

}  // namespace halyx::cluster
