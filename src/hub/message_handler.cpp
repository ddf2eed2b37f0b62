#include "hub/message_handler.hpp"

#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "core/text_forms.hpp"
#include "protocol/events.hpp"
#include "protocol/inbound.hpp"
#include "router/router.hpp"
#include "secretary/recorder.hpp"
#include "hub/history_requests.hpp"
#include "hub/membership.hpp"
#include "hub/open_run_requests.hpp"
#include "hub/reply_runs.hpp"

namespace halyx {

namespace bj = boost::json;

namespace {

// Room for the parse of a usual message (a chat message or a streamed piece takes well under
// this); a larger one continues on the heap.
constexpr size_t kArenaBytes = 16 * 1024;

// A "finished" chat message reaches recipients without its content: they have the pieces.
void emptyFinishedContent(protocol::EnvelopeMessage& e) {
  if (e.payload.type != "chat" || !e.payload.data.is_object()) return;
  auto& data = e.payload.data.get_object();
  if (protocol::textMember(data, "status") == "finished") data["content"] = "";
}

}  // namespace

MessageHandler::MessageHandler(ChannelRegistry& registry, Delivery& delivery, Membership& membership,
                               HistoryRequests& history, OpenRunRequests& openRuns, ReplyRuns& replyRuns,
                               boost::asio::thread_pool& blocking, router::MessageRouter* router,
                               secretary::Recorder* secretary)
    : registry_(registry),
      delivery_(delivery),
      membership_(membership),
      history_(history),
      openRuns_(openRuns),
      replyRuns_(replyRuns),
      blocking_(blocking),
      router_(router),
      secretary_(secretary) {}

std::optional<MessageHandler::WaitingRoute> MessageHandler::handleMessage(const std::shared_ptr<Connection>& c,
                                                                          std::string_view text) {
  // The parsed message lives in an arena that ends with this call: a few hundred bytes taken
  // from a buffer this thread keeps, with the heap asked only past it. Nothing parsed may be
  // kept beyond the call without a copy out of the arena.
  thread_local unsigned char arenaBuffer[kArenaBytes];
  thread_local bool arenaInUse = false;
  const bool ownBuffer = !std::exchange(arenaInUse, true);
  struct Release {
    bool own;
    ~Release() { if (own) arenaInUse = false; }
  } release{ownBuffer};
  std::optional<bj::monotonic_resource> arena;
  if (ownBuffer)
    arena.emplace(arenaBuffer, sizeof arenaBuffer);
  else
    arena.emplace();  // a message handled within another's handling on this thread
  protocol::Inbound in = protocol::classify(text, bj::storage_ptr(&*arena));
  switch (in.kind) {
    case protocol::Inbound::Kind::Malformed:
      Log("handleMessage: invalid JSON from {{p}}", "p", c->participantID);
      c->close(static_cast<uint16_t>(boost::beast::websocket::close_code::unknown_data), "Invalid JSON");
      return std::nullopt;
    case protocol::Inbound::Kind::Join:
      if (!protocol::hasText(in.body, "channel")) return std::nullopt;
      membership_.handleJoin(c, protocol::textMember(in.body, "channel"), protocol::textMember(in.body, "username"));
      return std::nullopt;
    case protocol::Inbound::Kind::Leave:
      if (!protocol::hasText(in.body, "channel")) return std::nullopt;
      membership_.handleLeave(c, protocol::textMember(in.body, "channel"));
      return std::nullopt;
    case protocol::Inbound::Kind::RequestHistory:
      // Each one reads a whole session file: counted like chat, in a window of its own.
      if (int64_t retryAfter = c->budget->countHistory(text::unixMillis())) {
        metrics::hub().rateLimited.add();
        refuse(c, "handleRequestHistory: sending rate limit error to {{p}}", protocol::NewRateLimitError(retryAfter));
        return std::nullopt;
      }
      // Reads a whole session file, and may wait for its lock while recording writes it.
      boost::asio::post(blocking_, [this, c, body = bj::object(in.body, bj::storage_ptr())] {
        history_.handleRequestHistory(c, body);
      });
      return std::nullopt;
    case protocol::Inbound::Kind::RequestOpenRuns:
      // Counted with history requests: both are a member catching up on a session.
      if (int64_t retryAfter = c->budget->countHistory(text::unixMillis())) {
        refuse(c, "handleRequestOpenRuns: sending rate limit error to {{p}}", protocol::NewRateLimitError(retryAfter));
        return std::nullopt;
      }
      openRuns_.handle(c, in.body);
      return std::nullopt;
    case protocol::Inbound::Kind::Chat:
    case protocol::Inbound::Kind::Route:
      break;
  }
  if (!router_) {
    Log("handleMessage: no router, message from {{p}} dropped", "p", c->participantID);
    return std::nullopt;
  }

  // The router asks only whether the sender is in the channel named and, if not, for its
  // dedicated channel: those are all that is copied (an agent may be in thousands of channels).
  router::SenderInfo sender{c->participantID, "", {}};
  std::string requested = protocol::withHash(protocol::textMember(in.body, "channel"));
  std::tie(sender.username, sender.channels) = registry_.routingView(*c, requested, router::kDedicatedPrefix);
  const bool chat = in.kind == protocol::Inbound::Kind::Chat;
  // Chat is counted under the channel it will be routed to, whatever name it carries.
  if (chat && protocol::hasText(in.body, "channel"))
    if (const std::string* key = router::routedChannel(requested, sender.channels); key && !checkRateLimit(c, *key))
      return std::nullopt;
  // Pieces are checked before anything is routed or recorded of them.
  if (chat && !replyRuns_.admit(*c, in.body)) return std::nullopt;
  // A human's chat without a session opens one: at most so many an hour.
  const bool opensSession = chat && !c->isAgent() && protocol::textMember(in.body, "session_id").empty();
  if (opensSession) {
    if (int64_t retryAfter = c->budget->reserveSession(text::unixMillis())) {
      metrics::of(metrics::hub().refused, metrics::Refusal::SessionLimit).add();
      refuse(c, "handleMessage: session limit reached for {{p}}",
             protocol::encodeLimitError("SESSION_LIMIT", "Too many new sessions. Try again in " +
                                                             std::to_string(retryAfter) + "s."));
      return std::nullopt;
    }
  }
  // The session store may keep the routing waiting (a session to create, to look up or to
  // title): that part runs on the blocking pool while this connection's reader waits for it.
  if (router_->mayWaitOnStore(in.body))
    return WaitingRoute{bj::object(in.body, bj::storage_ptr()), std::move(sender), opensSession};
  finishRouting(c, router_->RouteMessage(in.body, sender), opensSession);
  return std::nullopt;
}

Result<router::Routed> MessageHandler::route(const WaitingRoute& w) { return router_->RouteMessage(w.body, w.sender); }

void MessageHandler::finishRouting(const std::shared_ptr<Connection>& c, Result<router::Routed> routed, bool opensSession) {
  if (opensSession && !(routed && routed->info.isNewSession)) c->budget->unreserveSession();
  if (!routed) {
    if (router::isHeld(routed.error())) {
      Log("handleMessage: message held by moderator for {{p}}", "p", c->participantID);
      metrics::hub().held.add();
      if (c->send(protocol::encodeHold()) != Sent::Queued)
        Log("handleMessage: send hold notice to {{p}} failed: {{e}}", "p", c->participantID, "e", "connection is closing");
    } else {
      Log("handleMessage: route failed for {{p}}: {{e}}", "p", c->participantID, "e", routed.error());
      metrics::of(metrics::hub().refused, metrics::Refusal::RouteFailed).add();
    }
    return;
  }
  protocol::EnvelopeMessage& e = routed->envelope;
  const router::RouteInfo& info = routed->info;
  // The acknowledgement (a new session, or its title) goes out once the message is recorded, so
  // an acknowledged message survives a crash; without recording, at once.
  std::function<void()> acknowledge;
  if (info.isNewSession || !info.generatedTitle.empty())
    acknowledge = [c, ack = protocol::encodeAck(e.id, e.sessionID, info.generatedTitle)] {
      if (c->send(ack) != Sent::Queued)
        Log("handleMessage: send ack to {{p}} failed: {{e}}", "p", c->participantID, "e", "connection is closing");
    };
  if (!replyRuns_.routed(*c, e, acknowledge)) return;
  metrics::hub().routed.add();
  // The recorder gets its own copy, with the content of a "finished" message intact.
  if (secretary_) {
    if (!secretary_->OnMessage(e, std::move(acknowledge))) c->recordingFull = Connection::SessionKey{e.channel, e.sessionID};
  } else if (acknowledge) {
    acknowledge();
  }
  emptyFinishedContent(e);

  delivery_.deliverRouted(e, std::make_shared<const std::string>(protocol::encodeEnvelope(e)), c.get());
}

bool MessageHandler::checkRateLimit(const std::shared_ptr<Connection>& c, const std::string& key) {
  int64_t retryAfter = c->budget->countChat(key, text::unixMillis());
  if (retryAfter == 0) return true;
  Log("checkRateLimit: sending rate limit error to {{p}}", "p", c->participantID);
  metrics::hub().rateLimited.add();
  metrics::of(metrics::hub().refused, metrics::Refusal::RateLimited).add();
  if (c->send(protocol::NewRateLimitError(retryAfter)) != Sent::Queued)
    Log("checkRateLimit: send error failed: {{e}}", "e", "connection is closing");
  return false;
}

void MessageHandler::refuse(const std::shared_ptr<Connection>& c, const char* logLine, std::string error) {
  Log(logLine, "p", c->participantID);
  sendError(*c, std::move(error), "handleMessage");
}

}  // namespace halyx
