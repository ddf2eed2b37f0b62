// Speaker control and routing for chat messages: while an agent streams a reply into a session,
// everyone else's chat messages there are held; in moderated channels the channel's strategy
// chooses the recipients.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "core/error.hpp"
#include "moderator/shared_floors.hpp"
#include "moderator/strategy.hpp"
#include "protocol/envelope.hpp"
#include "storage/index.hpp"

namespace halyx::moderator {

// The moderator section of a channel's configuration.
struct Config {
  bool enabled = false;
  std::string strategy;
  boost::json::object options;
  // The strategy made from the two above when the configuration is loaded; it keeps no state
  // between messages, so one serves them all.
  std::shared_ptr<const Strategy> selectedStrategy;
};

// The floor of one session.
struct SpeakerState {
  std::string speakerID;
  std::string sessionID;
  // When the holder's latest delivered chat message was accepted.
  std::chrono::steady_clock::time_point startTime;
  bool isStreaming = false;
};

class Moderator {
 public:
  // A floor whose holder has had no chat message accepted for `floorIdle` no longer holds the
  // session; zero or less keeps floors until they are released.
  explicit Moderator(std::chrono::milliseconds floorIdle = std::chrono::seconds(120)) : floorIdle_(floorIdle) {}

  // Told (channel, session, speaker) when a floor is freed because its holder went quiet, on the
  // thread of the message that found it so; set before the first message.
  using IdleFloorListener = std::function<void(const std::string&, const std::string&, const std::string&)>;
  void setIdleFloorListener(IdleFloorListener listener) { idleListener_ = std::move(listener); }
  // Joins the floors of other nodes; set before the first message, never changed afterwards.
  void setSharedFloors(SharedFloors* shared) { shared_ = shared; }
  // The channel's members on other nodes, whom the strategies choose among too: this node's
  // store keeps only what it wrote itself up to date. Set before the first message.
  using MembersElsewhere = std::function<std::vector<storage::MemberInfo>(const std::string& channel)>;
  void setMembersElsewhere(MembersElsewhere elsewhere) { elsewhere_ = std::move(elsewhere); }

  // Delivers, holds or drops one chat or stop message, and says to whom it goes.
  Result<RoutingDecision> ProcessMessage(const protocol::EnvelopeMessage& msg, storage::ChannelIndex& channels);
  bool CanSpeak(const protocol::EnvelopeMessage& msg);

  std::optional<SpeakerState> GetSpeakerState(const std::string& sessionID);
  // None removes the session's record.
  void SetSpeakerState(const std::string& sessionID, std::optional<SpeakerState> state);
  void ClearSpeakerState(const std::string& sessionID);
  // Removes every floor the participant holds (its connection closed).
  void ReleaseFloorsOf(const std::string& participantID);
  // Another node gave the session's floor at the same moment and got it: the speaker's floor
  // here ends, and its next messages are held like anyone else's.
  void FloorTakenElsewhere(const std::string& sessionID, const std::string& speakerID);

  // Floors of sessions held here by an agent streaming a reply (read when /metrics is scraped).
  size_t floorsHeld();

  // A stop request goes to the agent that holds, or last held, the floor, and ends its turn.
  RoutingDecision handleStopStream(const protocol::EnvelopeMessage& msg);
  // The channel's moderator configuration, loaded once and then kept; none when it cannot be loaded.
  std::shared_ptr<const Config> getOrCreateConfig(const std::string& channel);

 private:
  bool idle(const SpeakerState& s) const;
  // Frees the session's floor when its holder, not the sender, has gone quiet.
  void freeIdleFloor(const protocol::EnvelopeMessage& msg);
  // Whether another node's floor of the message's session keeps its sender from speaking.
  bool heldElsewhere(const protocol::EnvelopeMessage& msg);

  const std::chrono::milliseconds floorIdle_;
  SharedFloors* shared_ = nullptr;
  MembersElsewhere elsewhere_;
  IdleFloorListener idleListener_;
  std::shared_mutex mu_;  // guards both maps
  std::unordered_map<std::string, std::shared_ptr<const Config>> configs_;
  std::unordered_map<std::string, SpeakerState> speakerStates_;
};

// A new strategy for the name with its options; unknown names act as "direct".
std::unique_ptr<Strategy> selectStrategy(const std::string& name, const boost::json::object& options);

}  // namespace halyx::moderator
