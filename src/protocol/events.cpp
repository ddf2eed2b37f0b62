/*
 * Builds the JSON texts that report connections, membership, errors, acknowledgements, history and
 * open runs. Each function fills a writer of its own and returns the finished text, so calls share
 * no state and need no order. Every begin call must be matched by its end call before the text is
 * taken.
 */
#include "protocol/events.hpp"

namespace halyx::protocol {

// The participant's details sit inside `data`, unlike the join and leave events, which keep theirs
// beside `type`.
std::string encodeConnected(std::string_view participantID, std::string_view kind) {
  json::Writer w;
  w.beginObject().member("type", "connected").key("data").beginObject();
  w.member("participant_id", participantID).member("kind", kind).endObject().endObject();
  return w.take();
}

std::string encodeJoin(std::string_view channel, int64_t memberCount) {
  json::Writer w;
  w.beginObject().member("type", "join").member("channel", channel).memberInt("member_count", memberCount).endObject();
  return w.take();
}

std::string encodeUserJoined(std::string_view channel, std::string_view participantID, std::string_view kind,
                             std::string_view username, int64_t memberCount) {
  json::Writer w;
  w.beginObject()
      .member("type", "user_joined")
      .member("channel", channel)
      .member("participant_id", participantID)
      .member("kind", kind)
      .member("username", username)
      .memberInt("member_count", memberCount)
      .endObject();
  return w.take();
}

// Carries the participant's id but no kind or username, so a receiver that wants to show a name
// must know it from before.
std::string encodeUserLeft(std::string_view channel, std::string_view participantID, int64_t memberCount) {
  json::Writer w;
  w.beginObject()
      .member("type", "user_left")
      .member("channel", channel)
      .member("participant_id", participantID)
      .memberInt("member_count", memberCount)
      .endObject();
  return w.take();
}

// The wait appears twice, as text and as a number: 30 gives "Try again in 30s." and a
// `retry_after` of 30. The value is written as given, even when zero or negative.
std::string NewRateLimitError(int64_t seconds) {
  json::Writer w;
  w.beginObject().member("type", "error").key("data").beginObject();
  w.member("code", "RATE_LIMITED").member("message", "Rate limited. Try again in " + std::to_string(seconds) + "s.");
  w.memberInt("retry_after", seconds).endObject().endObject();
  return w.take();
}

// Same shape as the rate limit error but without `retry_after`, so a client cannot count on that
// member in every error.
std::string encodeLimitError(std::string_view code, std::string_view message) {
  json::Writer w;
  w.beginObject().member("type", "error").key("data").beginObject();
  w.member("code", code).member("message", message).endObject().endObject();
  return w.take();
}

std::string encodeHold() {
  json::Writer w;
  w.beginObject().member("message", "请等待当前对话结束后再发送消息").member("type", "message_hold").endObject();
  return w.take();
}

std::string encodeAck(std::string_view messageID, std::string_view sessionID, std::string_view sessionTitle) {
  json::Writer w;
  w.beginObject()
      .member("message_id", messageID)
      .member("session_id", sessionID)
      .member("session_title", sessionTitle)
      .member("type", "message_ack")
      .endObject();
  return w.take();
}

// The answer has the members of an envelope but in another order, with `payload` before `to`.
// encodedPayload therefore does not fit this text, as it expects the payload last.
std::string encodeHistoryResponse(const HistoryResponse& r) {
  json::Writer w;
  w.beginObject().member("channel", r.channel).member("from", "parlora").member("id", r.id);
  w.key("payload").beginObject().key("data").beginObject().memberBool("is_compressed", r.compressed).key("messages");
  // No messages are written as null, not [], so the reader has to accept both.
  if (r.messages.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& m : r.messages) w.beginObject().member("content", m.content).member("role", m.role).endObject();
    w.endArray();
  }
  // The session id is written twice, here inside `data` and again beside `payload`.
  w.member("session_id", r.sessionID).endObject().member("type", "history_response").endObject();
  w.member("session_id", r.sessionID).key("to").beginArray().string(r.requester).endArray();
  w.memberInt("unix_millis", r.unixMillis).endObject();
  return w.take();
}

std::string encodeOpenRuns(const OpenRunsAnswer& a) {
  size_t capacity = json::Writer::kInitialCapacity;
  // Pieces can be long, so their room is reserved up front, with one byte each for the comma:
  // pieces of 100 and 50 bytes add 152. Names and ids are not counted.
  for (const auto& run : a.runs)
    for (auto piece : run.pieces) capacity += piece.size() + 1;
  json::Writer w(json::Layout::Compact, capacity);
  w.beginObject().member("channel", a.channel).member("from", "parlora").member("id", a.id);
  w.key("payload").beginObject().key("data").beginObject().key("runs").beginArray();
  // With no runs the list is written as [], unlike the null for an empty history.
  for (const auto& run : a.runs) {
    w.beginObject().member("from", run.from).member("from_username", run.fromUsername).key("pieces").beginArray();
    for (auto piece : run.pieces) w.encoded(piece);
    w.endArray().endObject();
  }
  w.endArray().member("session_id", a.sessionID).endObject().member("type", "open_runs").endObject();
  w.member("session_id", a.sessionID).key("to").beginArray().string(a.requester).endArray();
  w.memberInt("unix_millis", a.unixMillis).endObject();
  return w.take();
}

}  // namespace halyx::protocol
