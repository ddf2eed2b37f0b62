#include "hub/history_requests.hpp"

#include "foundation/logger/log.hpp"
#include "core/safe_name.hpp"
#include "core/text_forms.hpp"
#include "protocol/events.hpp"
#include "protocol/inbound.hpp"
#include "hub/hub.hpp"
#include "storage/session_contents.hpp"
#include "storage/index.hpp"

namespace halyx {

namespace bj = boost::json;

namespace {
// Applied to each channel separately: a connection in 3 channels asks for up to 150 envelopes in
// all.
constexpr int64_t kOfflineMessagesPerChannel = 50;
}

void HistoryRequests::handleRequestHistory(const std::shared_ptr<Connection>& c, const bj::object& msg) {
  std::string sessionID;
  if (auto* payload = msg.if_contains("payload"); payload && payload->is_object())
    if (auto* data = payload->get_object().if_contains("data"); data && data->is_object())
      sessionID = protocol::textMember(data->get_object(), "session_id");
  if (sessionID.empty()) {
    Log("handleRequestHistory: missing session_id from {{p}}", "p", c->participantID);
    return;
  }
  // Used exactly as sent: the request names the channel as stored, with its "#".
  std::string channel = protocol::textMember(msg, "channel");
  if (channel.empty()) {
    Log("handleRequestHistory: missing channel from {{p}}", "p", c->participantID);
    return;
  }
  if (!isSafePathComponent(channel) || !isSafePathComponent(sessionID)) {
    Log("handleRequestHistory: invalid channel or session_id from {{p}}", "p", c->participantID);
    return;
  }
  Log("handleRequestHistory: request from {{p}} for session {{s}} in channel {{c}}", "p", c->participantID, "s",
      sessionID, "c", channel);
  // Only a member reads a channel's conversations: a human its own channel, an agent the
  // channels it has been joined to.
  bool member = c->isAgent() ? registry_.isIn(*c, channel) : channel == protocol::withHash(c->participantID);
  if (!member) {
    Log("handleRequestHistory: {{p}} is not a member of {{c}}", "p", c->participantID, "c", channel);
    return;
  }
  if (!contents_) return;
  auto view = contents_->llmReadyMessages(channel, sessionID);
  if (!view) {
    Log("handleRequestHistory: failed to get history for session {{s}}: {{e}}", "s", sessionID, "e", view.error());
    return;
  }
  protocol::HistoryResponse r{.id = generateUUID(),
                              .channel = channel,
                              .sessionID = sessionID,
                              .requester = c->participantID,
                              .unixMillis = text::unixMillis(),
                              .compressed = view->compressed};
  for (const auto& m : view->messages)
    if (std::string text = m.textContent(); !text.empty()) r.messages.push_back({m.role, std::move(text)});
  if (c->send(protocol::encodeHistoryResponse(r)) != Sent::Queued) {
    Log("handleRequestHistory: failed to send response to {{p}}: {{e}}", "p", c->participantID, "e",
        "connection is closing");
    return;
  }
  Log("handleRequestHistory: sent {{n}} messages (compressed: {{c}}) to {{p}} for session {{s}}", "n",
      r.messages.size(), "c", r.compressed, "p", c->participantID, "s", sessionID);
}

// A new connection has joined no channel yet, so this finds nothing to push; clients catch up
// with history requests. Kept for the channels a connection may already carry.
void HistoryRequests::pushOfflineMessages(const std::shared_ptr<Connection>& c) {
  if (!messages_) return;
  // A copy of the set, so the loop does not depend on later joins or leaves.
  std::set<std::string> channels = registry_.channelsOf(*c);
  for (const auto& channel : channels) {
    auto stored = messages_->GetChannelHistory(channel, kOfflineMessagesPerChannel);
    if (!stored) {
      Log("pushOfflineMessages: failed to get history for {{c}}: {{e}}", "c", channel, "e", stored.error());
      // One channel's failed read does not cost the others their messages.
      continue;
    }
    if (stored->empty()) continue;
    Log("pushOfflineMessages: pushing {{n}} messages from {{c}} to {{p}}", "n", stored->size(), "c", channel, "p",
        c->participantID);
    // Envelopes go out in the order the store returned them.
    for (const auto& e : *stored) {
      if (c->send(protocol::encodeEnvelope(e)) != Sent::Queued) {
        Log("pushOfflineMessages: failed to push message to {{p}}: {{e}}", "p", c->participantID, "e",
            "connection is closing");
        break;
      }
    }
  }
}

}  // namespace halyx
