/*
 * Decides for each message whether it is delivered, held or dropped, and keeps the record of who
 * holds each session's floor. ProcessMessage drives it: a chat message passes the floor check, may
 * free a floor gone quiet, and then either ends its sender's turn or goes to the channel's
 * strategy, whose delivery of an agent's message gives or renews that agent's floor. Floors and
 * loaded configurations share one mutex, which is released before the shared floors, the idle
 * listener or the configuration loader is called.
 */
#include "moderator/moderator.hpp"

#include <algorithm>
#include <mutex>

#include <boost/json/serialize.hpp>

#include "channel_config/channel_config.hpp"
#include "core/format.hpp"
#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"

namespace halyx::moderator {

namespace bj = boost::json;

namespace {

constexpr size_t kLoggedContentBytes = 100;

RoutingDecision deliverAsAddressed(const protocol::EnvelopeMessage& msg) { return {msg.to, 0, "deliver"}; }
RoutingDecision decision(std::string action) { return {{}, 0, std::move(action)}; }

// Gives null both when the payload's data is not an object and when the key is absent. The pointer
// reaches into the message, so it is valid only while the message lives unchanged.
const bj::value* dataMember(const protocol::EnvelopeMessage& msg, std::string_view key) {
  if (!msg.payload.data.is_object()) return nullptr;
  return msg.payload.data.get_object().if_contains(key);
}

// A string is shown without the quotes serializing would add; other values appear as JSON, so the
// number 3 becomes "3".
std::string statusText(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : bj::serialize(v); }

void logArrival(const protocol::EnvelopeMessage& msg) {
  const bj::value* content = dataMember(msg, "content");
  if (msg.payload.type != "chat" || !content || !content->is_string()) return;
  std::string_view text = content->get_string();
  // Declared out here because `shown` may view it until the log calls are done. Content of 100
  // bytes is logged whole; at 101 bytes the first 100 are kept and "..." is added.
  std::string cut;  // made only for long content
  if (text.size() > kLoggedContentBytes) cut = std::string(text.substr(0, kLoggedContentBytes)) + "...";
  std::string_view shown = cut.empty() ? text : std::string_view(cut);
  if (const bj::value* status = dataMember(msg, "status"))
    Log("Moderator: received message from {{from}}, session={{sid}}, type={{type}}, status={{status}}, content={{content}}",
        "from", msg.from, "sid", msg.sessionID, "type", msg.payload.type, "status", statusText(*status), "content", shown);
  else
    Log("Moderator: received message from {{from}}, session={{sid}}, type={{type}}, content={{content}}", "from",
        msg.from, "sid", msg.sessionID, "type", msg.payload.type, "content", shown);
}

}  // namespace

Result<RoutingDecision> Moderator::ProcessMessage(const protocol::EnvelopeMessage& msg,
                                                  storage::ChannelIndex& channels) {
  logArrival(msg);
  const std::string& type = msg.payload.type;
  if (type != "chat" && type != "stop_stream") {
    Log("Moderator: non-chat message, delivering directly");
    return deliverAsAddressed(msg);
  }
  // Stop requests pass this check whoever holds the floor, so someone other than the speaker can
  // interrupt a reply.
  if (!CanSpeak(msg)) {
    Log("Moderator: participant {{p}} cannot speak in session {{s}}, message held", "p", msg.from, "s", msg.sessionID);
    return decision("hold");
  }
  if (type == "stop_stream") return handleStopStream(msg);
  // CanSpeak lets a sender past an idle floor but leaves its record in place. It has to go before
  // the steps below overwrite or clear it, or the idle listener would never hear of the holder
  // whose turn ended.
  freeIdleFloor(msg);

  // Handled before the configuration is looked up, so a turn ends even where moderation is
  // disabled or cannot be loaded. The closing message keeps its own addressees and bypasses the
  // strategy.
  if (const bj::value* status = dataMember(msg, "status");
      status && status->is_string() && (status->get_string() == "finished" || status->get_string() == "error")) {
    ClearSpeakerState(msg.sessionID);
    if (shared_) shared_->released(msg.sessionID);
    Log("Moderator: agent {{a}} {{s}} in session {{sess}}, control released", "a", msg.from, "s",
        std::string(status->get_string()), "sess", msg.sessionID);
    return deliverAsAddressed(msg);
  }

  auto cfg = getOrCreateConfig(msg.channel);
  if (!cfg || !cfg->enabled) return deliverAsAddressed(msg);
  auto shared = channels.SharedMembers(msg.channel);
  if (!shared) {
    Log("Moderator: failed to get members for {{c}}: {{e}}", "c", msg.channel, "e", shared.error());
    return deliverAsAddressed(msg);
  }
  // A member on another node counts once, whether or not this node's store has it too.
  std::vector<storage::MemberInfo> everywhere;
  // The merged list stays empty until a remote member is missing from the store, so the usual case
  // copies nothing. With a and b stored and b, c, c reported elsewhere, b is skipped, the first c
  // copies the stored list and is appended, and the second c is found in the merged list and
  // skipped.
  if (elsewhere_)
    for (auto& m : elsewhere_(msg.channel)) {
      const auto& stored = everywhere.empty() ? **shared : everywhere;
      if (std::any_of(stored.begin(), stored.end(), [&](const auto& s) { return s.participantID == m.participantID; }))
        continue;
      if (everywhere.empty()) everywhere = **shared;
      everywhere.push_back(std::move(m));
    }
  const std::vector<storage::MemberInfo>& members = everywhere.empty() ? **shared : everywhere;
  auto result = cfg->selectedStrategy->Execute(msg, members);
  if (!result) return result;

  // A floor is given only when the strategy delivers to someone and the sender is a member of kind
  // "agent"; other senders never take one. Each further delivered piece stores a fresh start time,
  // which is what keeps a long reply from counting as idle.
  if (result->action == "deliver" && !result->targets.empty()) {
    for (const auto& m : members) {
      if (m.participantID != msg.from) continue;
      if (m.kind == "agent") {
        SetSpeakerState(msg.sessionID, SpeakerState{msg.from, msg.sessionID, std::chrono::steady_clock::now(), true});
        if (shared_) shared_->taken(msg.channel, msg.sessionID, msg.from, true);
        Log("Moderator: agent {{a}} started streaming in session {{s}}", "a", msg.from, "s", msg.sessionID);
      }
      break;
    }
  }
  Log("Moderator: final decision - action={{action}}, targets={{targets}}", "action", result->action, "targets",
      listForm(result->targets));
  return result;
}

// With a limit of 120 seconds, a holder silent for 119 seconds keeps the floor and one silent for
// 120 has lost it. The argument usually refers into speakerStates_, so callers keep mu_ locked
// during the call.
bool Moderator::idle(const SpeakerState& s) const {
  return floorIdle_.count() > 0 && std::chrono::steady_clock::now() - s.startTime >= floorIdle_;
}

// A local record settles the question by itself; the floors of other nodes are consulted only when
// this node has none for the session. Nothing is changed here, and a message without a session is
// never held.
bool Moderator::CanSpeak(const protocol::EnvelopeMessage& msg) {
  if (msg.sessionID.empty()) return true;
  {
    std::shared_lock lk(mu_);
    auto it = speakerStates_.find(msg.sessionID);
    if (it != speakerStates_.end()) {
      const SpeakerState& s = it->second;
      return s.speakerID == msg.from || !s.isStreaming || msg.payload.type == "stop_stream" || idle(s);
    }
  }
  return !heldElsewhere(msg);
}

bool Moderator::heldElsewhere(const protocol::EnvelopeMessage& msg) {
  if (!shared_ || msg.payload.type == "stop_stream") return false;
  auto floor = shared_->heldElsewhere(msg.sessionID);
  if (!floor || floor->speakerID == msg.from || !floor->streaming) return false;
  // The renewal time comes from another node, so wall-clock time is compared here instead of the
  // steady clock used for local floors. With a limit of 120,000 ms, 30,000 ms of silence still
  // blocks the sender and 120,000 ms does not.
  auto silent = std::chrono::milliseconds(text::unixMillis() - floor->renewedUnixMillis);
  return floorIdle_.count() <= 0 || silent < floorIdle_;
}

// Tests the floor again under the exclusive lock, since it may have been renewed or removed after
// CanSpeak let go of the shared one. A holder returning after a long silence keeps its own floor.
void Moderator::freeIdleFloor(const protocol::EnvelopeMessage& msg) {
  if (msg.sessionID.empty()) return;
  std::string speaker;
  {
    std::unique_lock lk(mu_);
    auto it = speakerStates_.find(msg.sessionID);
    if (it == speakerStates_.end() || it->second.speakerID == msg.from || !it->second.isStreaming || !idle(it->second))
      return;
    speaker = it->second.speakerID;
    speakerStates_.erase(it);
  }
  if (shared_) shared_->released(msg.sessionID);
  Log("Moderator: agent {{a}} sent nothing for too long, control of session {{s}} released", "a", speaker, "s",
      msg.sessionID);
  // Called with mu_ released, because the mutex is not recursive and a listener that asks the
  // moderator about a floor would otherwise deadlock.
  if (idleListener_) idleListener_(msg.channel, msg.sessionID, speaker);
}

// Idle floors stay in the map until a message finds them, and stopped ones keep their record, so
// the map's size would overstate the count.
size_t Moderator::floorsHeld() {
  std::shared_lock lk(mu_);
  return static_cast<size_t>(std::count_if(speakerStates_.begin(), speakerStates_.end(), [&](const auto& entry) {
    return entry.second.isStreaming && !idle(entry.second);
  }));
}

std::optional<SpeakerState> Moderator::GetSpeakerState(const std::string& sessionID) {
  std::shared_lock lk(mu_);
  auto it = speakerStates_.find(sessionID);
  if (it == speakerStates_.end()) return std::nullopt;
  return it->second;
}

// Changes this node's map only; callers that must inform other nodes tell shared_ themselves.
void Moderator::SetSpeakerState(const std::string& sessionID, std::optional<SpeakerState> state) {
  std::unique_lock lk(mu_);
  if (state)
    speakerStates_.insert_or_assign(sessionID, std::move(*state));
  else
    speakerStates_.erase(sessionID);
}

void Moderator::ClearSpeakerState(const std::string& sessionID) { SetSpeakerState(sessionID, std::nullopt); }

// Session names are collected while erasing, so that shared_ is told of each after the lock is
// gone. Records of already stopped replies are removed too.
void Moderator::ReleaseFloorsOf(const std::string& participantID) {
  std::vector<std::string> released;
  {
    std::unique_lock lk(mu_);
    std::erase_if(speakerStates_, [&](const auto& entry) {
      if (entry.second.speakerID != participantID) return false;
      released.push_back(entry.first);
      return true;
    });
  }
  for (const auto& s : released) {
    if (shared_) shared_->released(s);
    Log("Moderator: agent {{a}} disconnected, control of session {{s}} released", "a", participantID, "s", s);
  }
}

// Does nothing if the floor has meanwhile passed to a different speaker here. Unlike
// ReleaseFloorsOf it does not tell shared_ of a release, since the session's floor now belongs to
// the other node.
void Moderator::FloorTakenElsewhere(const std::string& sessionID, const std::string& speakerID) {
  {
    std::unique_lock lk(mu_);
    auto it = speakerStates_.find(sessionID);
    if (it == speakerStates_.end() || it->second.speakerID != speakerID) return;
    speakerStates_.erase(it);
  }
  Log("Moderator: agent {{a}} lost control of session {{s}} to a speaker on another node", "a", speakerID, "s",
      sessionID);
}

RoutingDecision Moderator::handleStopStream(const protocol::EnvelopeMessage& msg) {
  std::string speaker;
  bool stopped = false;
  {
    std::unique_lock lk(mu_);
    auto it = speakerStates_.find(msg.sessionID);
    if (it != speakerStates_.end()) {
      speaker = it->second.speakerID;
      // The record stays, marked as not streaming: others may speak at once, and a repeated stop
      // still finds the agent to go to. The exchange yields true only for the first stop, so a
      // repeat is delivered but not announced or logged again.
      stopped = std::exchange(it->second.isStreaming, false);
    }
  }
  if (speaker.empty()) {
    // The speaker may be streaming through another node: the request goes there.
    auto floor = shared_ ? shared_->heldElsewhere(msg.sessionID) : std::nullopt;
    if (!floor) return decision("drop");
    speaker = floor->speakerID;
    stopped = floor->streaming;
  }
  if (stopped && shared_) shared_->taken(msg.channel, msg.sessionID, speaker, false);
  if (stopped) Log("Moderator: stopped streaming for agent {{a}} in session {{s}}", "a", speaker, "s", msg.sessionID);
  // The request's own addressees are replaced by the speaker alone.
  return {{speaker}, 0, "deliver"};
}

// Loads without holding the lock, so two threads may both load a channel the first time; the later
// result stays in the map and each caller's pointer remains valid. A failure is not remembered, so
// the next message tries again.
std::shared_ptr<const Config> Moderator::getOrCreateConfig(const std::string& channel) {
  {
    std::shared_lock lk(mu_);
    if (auto it = configs_.find(channel); it != configs_.end()) return it->second;
  }
  auto loaded = channelcfg::LoadChannelConfig(channel);
  if (!loaded) {
    Log("Moderator: failed to load config for {{c}}: {{e}}", "c", channel, "e", loaded.error());
    return nullptr;
  }
  auto cfg = std::make_shared<const Config>(
      Config{loaded->moderator.enabled, loaded->moderator.strategy, loaded->moderator.config,
             selectStrategy(loaded->moderator.strategy, loaded->moderator.config)});
  std::unique_lock lk(mu_);
  configs_.insert_or_assign(channel, cfg);
  return cfg;
}

// A missing or non-array participants_order gives an empty order, and entries that are not strings
// are skipped: ["a", 3, "b"] becomes a, b.
std::unique_ptr<Strategy> selectStrategy(const std::string& name, const bj::object& options) {
  if (name == "serial_pipeline") {
    std::vector<std::string> order;
    if (auto* v = options.if_contains("participants_order"); v && v->is_array())
      for (const auto& e : v->get_array())
        if (e.is_string()) order.emplace_back(e.get_string());
    return std::make_unique<SerialPipelineStrategy>(std::move(order));
  }
  if (name == "broadcast_convergence") {
    int64_t timeout = 5000;
    if (auto* v = options.if_contains("timeout_ms"); v && v->is_double()) timeout = static_cast<int64_t>(v->get_double());
    return std::make_unique<BroadcastConvergenceStrategy>(timeout);
  }
  return std::make_unique<DirectStrategy>();
}

}  // namespace halyx::moderator
