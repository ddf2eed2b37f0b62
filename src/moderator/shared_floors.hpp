// Floors seen by the moderators of every node of a cluster. Each node's moderator keeps its own
// floors as before and tells the others of them; a session's floor held through another node
// holds this node's messages too. A moderator running alone has none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halyx::moderator {

struct RemoteFloor {
  std::string speakerID;
  int64_t renewedUnixMillis = 0;  // the holder's last message, give or take a quarter of the idle limit
  bool streaming = true;
};

class SharedFloors {
 public:
  virtual ~SharedFloors() = default;
  // This node's moderator gave the session's floor (in its channel) to the speaker (or the
  // speaker spoke again, or streaming was stopped). Never waits: the others learn of it shortly
  // after.
  virtual void taken(const std::string& channel, const std::string& sessionID, const std::string& speakerID,
                     bool streaming) = 0;
  virtual void released(const std::string& sessionID) = 0;
  // The floor of the session as held through another node, if any.
  virtual std::optional<RemoteFloor> heldElsewhere(const std::string& sessionID) = 0;
};

}  // namespace halyx::moderator
