// This node's floors as the other nodes see them, and theirs as this node's moderator sees
// them: what the moderator gives is written to the floor store for the others on a thread of its
// own (every write waits on the NATS server), never on an I/O thread; what the others hold is
// read from the store's mirror. A take lost to another node ends the moderator's floor there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cluster/floor_store.hpp"
#include "moderator/moderator.hpp"
#include "moderator/shared_floors.hpp"
#include "platform/nats_client.hpp"

namespace halyx::cluster {

class FloorSharing final : public moderator::SharedFloors {
 public:
  // Whether another live node needs the floors of the channel, from presence: it has agents (or
  // may have: a node of an earlier version never says), which take floors and are pulled into
  // humans' channels, or members in the channel, whose messages a floor holds.
  using SharedWith = std::function<bool(const std::string& channel)>;
  // `moderator` may be null. `floorIdle` is the moderators' floor_idle_seconds: a floor is renewed
  // for the others at most every quarter of it.
  FloorSharing(FloorStore& store, SharedWith sharedWith, const nats::Client& client,
               moderator::Moderator* moderator, std::chrono::milliseconds floorIdle)
      : store_(store),
        sharedWith_(std::move(sharedWith)),
        client_(client),
        moderator_(moderator),
        floorIdle_(floorIdle) {}
  ~FloorSharing() override { stop(); }

  void start();
  // Writes nothing more; what is pending is withdrawn with the node's presence.
  void stop();
  // Another node's agents appeared: floors held here unshared go to the others now.
  void agentsSeen();
  // The channel has members on another node now: floors held here unshared in it go out now.
  void shareFloorsIn(const std::string& channel);
  // The connection to NATS is back: writes held meanwhile go out.
  void reconnected();

  void taken(const std::string& channel, const std::string& sessionID, const std::string& speakerID,
             bool streaming) override;
  void released(const std::string& sessionID) override;
  std::optional<moderator::RemoteFloor> heldElsewhere(const std::string& sessionID) override;

 private:
  void run();
  // Takes, renews or releases the session's floor for the others; a take lost to another node
  // ends this node's floor there.
  void writeFloor(const std::string& sessionID, const std::optional<moderator::RemoteFloor>& floor);

  FloorStore& store_;
  const SharedWith sharedWith_;
  const nats::Client& client_;
  moderator::Moderator* moderator_;
  const std::chrono::milliseconds floorIdle_;

  std::mutex mu_;
  std::condition_variable wake_;
  // Floors to write (none: to remove), and when each session's was last written.
  std::map<std::string, std::optional<moderator::RemoteFloor>> floorWrites_;
  struct Written {
    std::chrono::steady_clock::time_point at;
    bool streaming;
  };
  std::map<std::string, Written> floorsWritten_;
  // Floors held here while no other node had members in their channel or agents to give one
  // to: nobody needed to hear of them. They are written once another node's agents appear, or
  // members in their channel. Bounded by the floors held.
  struct Unshared {
    std::string channel;
    std::string speakerID;
    bool streaming;
  };
  std::map<std::string, Unshared> floorsUnshared_;
  bool agentsSeen_ = false;  // another node's agents appeared: unshared floors are written
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halyx::cluster
