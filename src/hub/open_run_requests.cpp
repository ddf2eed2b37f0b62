/*
 * Answers a request for the replies still streaming in one session. The request is checked first
 * for its two names and then for membership, and only then are the runs taken from OpenRuns and
 * sent back as one event. Each refusal is logged and ends the call there.
 */
#include "hub/open_run_requests.hpp"

#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"
#include "hub/hub.hpp"
#include "protocol/events.hpp"
#include "protocol/inbound.hpp"

namespace halyx {

namespace bj = boost::json;

void OpenRunRequests::handle(const std::shared_ptr<Connection>& c, const bj::object& msg) {
  std::string sessionID;
  // A payload or data that is missing or not an object leaves the session id empty, which the
  // check below refuses.
  if (auto* payload = msg.if_contains("payload"); payload && payload->is_object())
    if (auto* data = payload->get_object().if_contains("data"); data && data->is_object())
      sessionID = protocol::textMember(data->get_object(), "session_id");
  // Used exactly as sent, like a history request's: the channel as stored, with its "#".
  std::string channel = protocol::textMember(msg, "channel");
  if (sessionID.empty() || channel.empty()) {
    Log("handleRequestOpenRuns: missing session_id or channel from {{p}}", "p", c->participantID);
    return;
  }
  // The members who read the session's history, and no one else.
  bool member = c->isAgent() ? registry_.isIn(*c, channel) : channel == protocol::withHash(c->participantID);
  // An agent must be in the channel now. A person matches only the channel made from their own id.
  if (!member) {
    Log("handleRequestOpenRuns: {{p}} is not a member of {{c}}", "p", c->participantID, "c", channel);
    return;
  }
  // The pieces are views into each snapshot's text, so `runs` has to outlive the encoding below. A
  // session without open runs gives an empty list, which is still answered.
  std::vector<OpenRunSnapshot> runs = runs_.snapshot(channel, sessionID);
  protocol::OpenRunsAnswer answer{.id = generateUUID(),
                                  .channel = channel,
                                  .sessionID = sessionID,
                                  .requester = c->participantID,
                                  .unixMillis = text::unixMillis()};
  size_t pieces = 0;
  for (const auto& run : runs) {
    answer.runs.push_back({run.from, run.fromUsername, run.pieces});
    pieces += run.pieces.size();
  }
  if (c->send(protocol::encodeOpenRuns(answer)) != Sent::Queued) {
    Log("handleRequestOpenRuns: failed to send the answer to {{p}}: {{e}}", "p", c->participantID, "e",
        "connection is closing");
    return;
  }
  Log("handleRequestOpenRuns: sent {{n}} runs ({{k}} pieces) to {{p}} for session {{s}}", "n", runs.size(), "k", pieces,
      "p", c->participantID, "s", sessionID);
}

}  // namespace halyx
