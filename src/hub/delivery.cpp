#include "hub/delivery.hpp"

#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"
#include "hub/agent_pool.hpp"
#include "hub/reply_runs.hpp"
#include "platform/random.hpp"
#include "protocol/events.hpp"

namespace halyx {

namespace bj = boost::json;

namespace {

// The registry holds only connections: its participants are connections.
Connection& connectionOf(const std::shared_ptr<Participant>& p) { return static_cast<Connection&>(*p); }

// Of the members, those to get a message of the session; a pool spanning nodes may keep the
// message until it knows which member serves the session.
std::vector<std::shared_ptr<Participant>> serving(std::vector<std::shared_ptr<Participant>> targets,
                                                  std::string_view session, const SharedText& text) {
  std::erase_if(targets, [&](const auto& p) { return !servesSession(*p, session, text); });
  return targets;
}

}  // namespace

void Delivery::broadcast(const std::string& channel, const SharedText& text, const Connection* except,
                         std::string_view session) {
  bool elsewhere = cluster_->forward(channel, text, {.session = std::string(session)});
  if (!broadcastLocally(channel, text, except, session) && !elsewhere)
    Log("broadcast: channel {{c}} does not exist", "c", channel);
}

bool Delivery::broadcastLocally(const std::string& channel, const SharedText& text, const Connection* except,
                                std::string_view session) {
  auto targets = registry_.everyoneIn(channel);
  if (!targets) return false;
  Log("broadcast: channel {{c}} has {{n}} members, sender={{s}}", "c", channel, "n", targets->size(), "s",
      except ? except->participantID : std::string());
  for (const auto& [p, channelsText] : *targets) {
    if (p.get() == except) {
      Log("broadcast: skipping sender {{p}}", "p", p->participantID);
      continue;
    }
    if (!servesSession(*p, session, text)) continue;
    Log("broadcast: sending to {{p}} (kind={{k}}, channels={{c}})", "p", p->participantID, "k", kindText(p->kind), "c",
        channelsText ? std::string_view(*channelsText) : std::string_view("[]"));
    if (connectionOf(p).send(text) == Sent::Queued)
      Log("broadcast: sent successfully to {{p}}", "p", p->participantID);
    else
      Log("broadcast: write to {{p}} failed: {{e}}", "p", p->participantID, "e", "connection is closing");
  }
  return true;
}

void Delivery::sendToEach(const std::vector<std::shared_ptr<Participant>>& targets, const SharedText& text,
                          const char* failure) {
  for (const auto& p : targets)
    if (connectionOf(p).send(text) != Sent::Queued)
      Log("{{f}} {{p}} failed: {{e}}", "f", failure, "p", p->participantID, "e", "connection is closing");
}

void Delivery::deliverTo(const protocol::EnvelopeMessage& msg, const SharedText& text) {
  cluster_->forward(msg.channel, text, {.to = msg.to, .session = msg.sessionID});
  sendToEach(serving(registry_.addressed(msg.channel, msg.to), msg.sessionID, text), text, "handleMessage: send to");
}

void Delivery::deliverRouted(const protocol::EnvelopeMessage& msg, const SharedText& text, const Connection* sender) {
  // Kept before anyone is sent it: a member asking meanwhile has it either in the answer or
  // still to come live.
  openRuns_.delivered(msg, text);
  if (!msg.to.empty())
    deliverTo(msg, text);
  else
    broadcast(msg.channel, text, sender, msg.sessionID);
}

void Delivery::runEnded(const std::string& channel, const std::string& session, const std::string& sender,
                        const char* reason) {
  openRuns_.ended(channel, session, sender);
  // The other nodes read it as the stop of the sender's run; it reaches no member.
  auto stop = runStop(channel, session, sender, reason);
  cluster_->forward(channel, std::make_shared<const std::string>(protocol::encodeEnvelope(stop)), {.hubOnly = true});
}

void Delivery::notifyAgents(const protocol::EnvelopeMessage& msg) {
  // The secretary's notifications write an empty recipient list as [].
  auto bytes = std::make_shared<const std::string>(protocol::encodeEnvelope(msg, true));
  cluster_->forward(msg.channel, bytes, {.agentsOnly = true, .session = msg.sessionID});
  sendToEach(serving(registry_.agentsIn(msg.channel), msg.sessionID, bytes), bytes, "NotifyAgents: write to");
}

void Delivery::deliverLocally(const std::string& channel, const SharedText& text, const Audience& audience) {
  openRuns_.deliveredElsewhere(*text);
  if (audience.hubOnly) return;
  if (audience.agentsOnly)
    sendToEach(serving(registry_.agentsIn(channel), audience.session, text), text, "NotifyAgents: write to");
  else if (!audience.to.empty())
    sendToEach(serving(registry_.addressed(channel, audience.to), audience.session, text), text, "handleMessage: send to");
  else
    broadcastLocally(channel, text, nullptr, audience.session);
}

}  // namespace halyx
