#include "hub/hub.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "auth/apikey.hpp"
#include "auth/token.hpp"
#include "hub/keep_alive.hpp"
#include "hub/upgrade.hpp"
#include "moderator/moderator.hpp"
#include "platform/blocking.hpp"
#include "core/format.hpp"
#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"
#include "platform/http/http_context.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/random.hpp"
#include "protocol/events.hpp"
#include "secretary/recorder.hpp"

namespace halyx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using bhttp_status = beast::http::status;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kCloseHandshakeLimit = std::chrono::seconds(5);
// A client whose last message kept the reader waiting this long is taken to be quiet: longer
// than a human's pace in a lively chat (a message a second or so), which thus costs no more.
constexpr auto kQuietAfter = std::chrono::seconds(10);
// How often a reader paused for recording room looks whether its connection is closing.
constexpr auto kPausedCheckInterval = std::chrono::milliseconds(100);
// The close reason live connections get when the server stops.
constexpr const char* kShutdownReason = "server shutting down";
// The close code of a connection whose agent key was removed: the policy no longer admits it.
constexpr uint16_t kKeyRemovedCode = 1008;
constexpr const char* kKeyRemovedReason = "API key removed";
// The close code and reason, and the refusal, of a node cut off from NATS and PostgreSQL.
constexpr uint16_t kCutOffCode = 1012;
constexpr const char* kCutOffReason = "node cut off, connect again";
constexpr const char* kCutOffRefusal = "node cut off from the cluster";

std::string generateUUID() { return random::uuid4(); }

namespace {

void refused(metrics::UpgradeRefusal why) { metrics::of(metrics::hub().upgradesRefused, why).add(); }

metrics::Gauge& liveOfKind(const Connection& c) { return c.isAgent() ? metrics::hub().agents : metrics::hub().humans; }

// Runs one step of a message's handling with the replies and log records of the read burst
// kept together; a step that throws closes the connection. False when the reader should stop.
template <class Step>
bool handled(Connection& c, Step&& step) {
  std::string failure;
  try {
    Connection::Burst burst(c);
    logger::Burst records;  // the message's log records: one time stamp, one hand-over
    step();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) {
    // The connection is closed and cleaned up like any other; other clients go on.
    Log("handleWebSocket: message handling failed for {{id}}: {{e}}", "id", c.participantID, "e", failure);
    c.close(static_cast<uint16_t>(websocket::close_code::internal_error), "internal error");
    return false;
  }
  return !c.closing();
}

}  // namespace

asio::awaitable<void> Hub::handleWebSocket(http::HttpContext& ctx) {
  std::string token = chooseToken(ctx);
  // Both lookups may ask the user service; neither holds a thread while it waits, and the second
  // finds the first's answer still fresh.
  // (Each awaited into a variable of its own: g++ 12 mishandles co_await inside initialisers.)
  Result<AuthResult> identity = co_await authenticateAsync(adapter_, token);
  std::string username;
  if (identity) username = co_await getUsernameFromTokenAsync(&adapter_, token);
  if (!identity) {
    Log("handleWebSocket: auth failed, token={{t}}, err={{e}}", "t", auth::shortToken(token), "e", identity.error());
    refused(metrics::UpgradeRefusal::Unauthorized);
    ctx.replyText(bhttp_status::unauthorized, "Unauthorized");
    co_return;
  }
  if (auto refusal = refuseUpgrade(ctx.request)) {
    // A plain request of the address (a browser cannot read why its upgrade was refused, so the
    // page asks this way) hears when another connection would be one too many.
    if (refusal->status == bhttp_status::upgrade_required &&
        limits_.full(identity->participantID, identity->kind == "agent")) {
      Log("handleWebSocket: too many connections for {{id}}", "id", identity->participantID);
      ctx.replyText(bhttp_status::too_many_requests, "too many connections");
      co_return;
    }
    Log("handleWebSocket: upgrade failed: {{e}}", "e", refusal->text);
    refused(refusal->status == bhttp_status::forbidden ? metrics::UpgradeRefusal::Origin
                                                       : metrics::UpgradeRefusal::BadHandshake);
    for (const auto& [field, value] : refusal->headers) ctx.response.set(field, value);
    ctx.replyText(refusal->status, refusal->text);
    co_return;
  }
  if (stopping()) {
    refused(metrics::UpgradeRefusal::Stopping);
    ctx.replyText(bhttp_status::service_unavailable, "server shutting down");
    co_return;
  }
  if (cutOff()) {
    refused(metrics::UpgradeRefusal::CutOff);
    ctx.replyText(bhttp_status::service_unavailable, kCutOffRefusal);
    co_return;
  }
  // An agent key may come with its own name, channels and rate.
  const bool agent = identity->kind == "agent";
  std::optional<auth::AgentKey> key;
  if (agent && agentKeys_ && token.starts_with("Bearer ")) key = agentKeys_->entry(token.substr(7));
  // Every connection of one participant shares its windows; the number of them is bounded too,
  // so a client cannot hold the server's memory and sockets by opening more.
  ParticipantLimits::Slot slot = limits_.acquire(identity->participantID, agent, key ? key->rate : 0);
  if (!slot) {
    Log("handleWebSocket: too many connections for {{id}}", "id", identity->participantID);
    refused(metrics::UpgradeRefusal::TooManyConnections);
    ctx.replyText(bhttp_status::too_many_requests, "too many connections");
    co_return;
  }

  WebSocket ws(std::move(ctx.stream()));
  // A client may send its first frames right behind the upgrade request.
  ws.next_layer().readAhead(ctx.takeReadAhead());
  ctx.detach();
  // Chat messages are small and each is due at once: no waiting to fill segments.
  boost::system::error_code noDelayError;
  beast::get_lowest_layer(ws).set_option(asio::ip::tcp::no_delay(true), noDelayError);
  // The handshake limit also bounds the close handshake with a peer that no longer reads.
  ws.set_option(websocket::stream_base::timeout{kCloseHandshakeLimit, websocket::stream_base::none(), false});
  ws.read_message_max(0);  // the reader enforces its own limit, to close with the right reason
  auto [acceptError] = co_await ws.async_accept(ctx.request, kAwait);
  if (acceptError) {
    Log("handleWebSocket: upgrade failed: {{e}}", "e", acceptError.message());
    co_return;
  }
  Log("handleWebSocket: connection established for {{id}}", "id", identity->participantID);
  if (key && !key->name.empty()) {
    username = key->name;
    Log("handleWebSocket: using the name of the agent key: {{name}}", "name", username);
  } else if (agent && !options_.agentName.empty()) {
    username = options_.agentName;
    Log("handleWebSocket: using configured bot name: {{name}}", "name", username);
  }
  auto c = std::make_shared<Connection>(std::move(ws), identity->participantID, participantKind(identity->kind),
                                        options_.queue);
  c->budget = std::move(slot);
  if (key) {
    c->scope = key->channels;
    c->nameFixed = !key->name.empty();
    if (key->pool) c->pool = poolOf(key->key, c->participantID);
  }
  // The connection lives on in its own tasks; the HTTP request, its buffers and this frame end here.
  asio::co_spawn(c->ws().get_executor(),
                 serveConnection(c, std::move(username), key ? std::move(key->key) : std::string()), asio::detached);
}

asio::awaitable<void> Hub::serveConnection(std::shared_ptr<Connection> c, std::string username, std::string agentKey) {
  const std::string id = c->participantID;
  if (!addLive(c)) {
    // Stopping, or cut off since the upgrade began.
    if (stopping()) c->close(static_cast<uint16_t>(websocket::close_code::going_away), kShutdownReason);
    else c->close(kCutOffCode, kCutOffReason);
    c->budget.release();
    co_return;
  }
  // A reload that removed the key after it was checked, but before this connection was live,
  // found nothing to close: the connection is refused here instead.
  if (!agentKey.empty() && !agentKeys_->holds(agentKey)) {
    Log("handleWebSocket: agent key of {{id}} removed while connecting", "id", id);
    c->close(kKeyRemovedCode, kKeyRemovedReason);
    c->budget.release();
    removeLive(c);
    co_return;
  }
  agentKey.clear();
  if (c->pool) c->pool->join(c.get());
  registry_.setUsername(c, username);
  if (c->send(protocol::encodeConnected(id, kindText(c->kind))) != Sent::Queued) {
    Log("handleWebSocket: send connected event failed: {{e}}", "e", "connection closed");
    c->close(1000, "");
    if (c->pool) c->pool->leave(c.get());
    registry_.remove(c);
    c->budget.release();
    removeLive(c);
    co_return;
  }

  history_.pushOfflineMessages(c);

  auto alive = std::make_shared<KeepAlive>(c, options_.pingInterval, options_.pongTimeout);
  c->ws().control_callback([alive](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) alive->pongReceived(payload);
  });
  alive->start();

  // Read loop: one message at a time, each handled before the next is read. The replies to
  // messages that came in together are written together (Connection::Burst); what is held back
  // when the reader stops, however it stops, is let go then.
  struct ReleaseReplies {
    Connection& reader;
    ~ReleaseReplies() { reader.releaseReplies(); }
  } releaseReplies{*c};
  beast::flat_buffer buffer;
  std::string readError;
  uint64_t messagesRead = 0;
  // Whether the client kept the reader waiting long for its last message; a new one counts as
  // quiet.
  bool quiet = true;
  for (;;) {
    // An idle connection keeps only a small buffer.
    if (buffer.capacity() > options_.idleReadBufferBytes) buffer.shrink_to_fit();
    buffer.clear();
    // A quiet client, of whose bytes nothing is left unread, is waited for at the socket before
    // the WebSocket's read starts: that read would hold its operation and a buffer all the time
    // the client stays quiet. The wait costs a system call, which a busy client does not pay.
    // A failed wait is left to the read to report.
    // The keep-alive's pongs are taken there too, so that they do not start the read either.
    auto waitStarted = std::chrono::steady_clock::now();
    if (quiet && c->ws().next_layer().drained(messagesRead)) {
      buffer.shrink_to_fit();
      for (std::string pong;;) {
        auto [waitError, peeked] = co_await c->ws().next_layer().asyncWaitReadable(kAwait);
        if (waitError || !c->ws().next_layer().takePong(pong)) break;
        alive->pongReceived(pong);
      }
    }
    boost::system::error_code ec;
    bool tooBig = false;
    do {
      size_t n;
      std::tie(ec, n) = co_await c->ws().async_read_some(buffer, options_.readChunkBytes, kAwait);
      if (!ec && buffer.size() > options_.maxMessageBytes) tooBig = true;
    } while (!ec && !tooBig && !c->ws().is_message_done());
    if (tooBig) {
      readError = "read limited at " + std::to_string(options_.maxMessageBytes + 1) + " bytes";
      c->close(static_cast<uint16_t>(websocket::close_code::too_big), readError);
      break;
    }
    if (ec) {
      if (ec == websocket::error::closed && c->ws().reason().code == websocket::close_code::normal) {
        Log("handleWebSocket: connection closed normally for {{id}}", "id", id);
      } else {
        readError = ec == websocket::error::closed
                        ? "status = " + std::to_string(c->ws().reason().code) + " and reason = " +
                              text::quote(std::string(c->ws().reason().reason.c_str()))
                        : ec.message();
      }
      break;
    }
    ++messagesRead;
    quiet = std::chrono::steady_clock::now() - waitStarted >= kQuietAfter;
    std::optional<MessageHandler::WaitingRoute> waiting;
    bool readOn = handleRead(c, std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()), waiting);
    // Handling that began goes on to its end, whatever happened to the connection meanwhile.
    if (waiting) readOn = co_await routeWaiting(c, std::move(*waiting));
    if (!readOn) break;
    if (c->recordingFull) co_await waitForRecordingRoom(c);
  }
  if (!readError.empty()) Log("handleWebSocket: read error for {{id}}: {{e}}", "id", id, "e", readError);

  replyRuns_.connectionEnded(*c);
  // Its sessions go to the other members of its pool with their next message.
  if (c->pool) c->pool->leave(c.get());
  membership_.cleanupConnection(c);
  c->budget.release();
  Log("handleWebSocket: connection cleaned up for {{id}}", "id", id);
  alive->stop();
  c->ws().control_callback();
  c->close(1000, "");
  removeLive(c);
}

bool Hub::handleRead(const std::shared_ptr<Connection>& c, std::string_view text,
                     std::optional<MessageHandler::WaitingRoute>& waiting) {
  // Once a connection is closing (malformed input, keep-alive, slow consumer) or the hub is
  // stopping, nothing more it sends is routed, delivered or recorded.
  if (c->closing() || stopped_.load(std::memory_order_acquire)) return false;
  return handled(*c, [&] {
    waiting = handler_.handleMessage(c, text);
    // Counted before this step ends: the stop, which waits for a step on every reader's
    // executor, then sees it.
    if (waiting) routesAway_.fetch_add(1);
  });
}

asio::awaitable<bool> Hub::routeWaiting(std::shared_ptr<Connection> c, MessageHandler::WaitingRoute w) {
  struct Away {
    std::atomic<size_t>& count;
    ~Away() { count.fetch_sub(1); }
  } away{routesAway_};
  c->releaseReplies();  // nobody's replies wait while this reader does
  c->readingPaused = true;
  std::optional<Result<router::Routed>> routed;
  std::exception_ptr thrown;
  try {
    routed = co_await onBlockingPool(blocking_, [this, &w] { return handler_.route(w); });
  } catch (...) {
    thrown = std::current_exception();
  }
  c->readingPaused = false;
  co_return handled(*c, [&] {
    if (thrown) std::rethrow_exception(thrown);
    handler_.finishRouting(c, std::move(*routed), w.opensSession);
  });
}

asio::awaitable<void> Hub::waitForRecordingRoom(std::shared_ptr<Connection> c) {
  Connection::SessionKey key = std::move(*c->recordingFull);
  c->recordingFull.reset();
  if (!secretary_) co_return;
  c->releaseReplies();  // nobody else's replies wait while this reader does
  // The secretary calls back from its own thread: the flag says so, and the posted cancel ends
  // the current wait at once. The wait also ends now and then to notice a connection that is
  // closing meanwhile (its reader then stops).
  struct Room {
    explicit Room(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::atomic<bool> ready{false};
  };
  auto room = std::make_shared<Room>(c->ws().get_executor());
  secretary_->WhenRoom(key.channel, key.sessionID, [room] {
    room->ready = true;
    asio::post(room->timer.get_executor(), [room] { room->timer.cancel(); });
  });
  c->readingPaused = true;
  while (!room->ready && !c->closing()) {
    room->timer.expires_after(kPausedCheckInterval);
    co_await room->timer.async_wait(kAwait);
  }
  c->readingPaused = false;
}

void Hub::watchIdleFloors(moderator::Moderator* moderator) {
  if (moderator)
    moderator->setIdleFloorListener([this](const std::string& channel, const std::string& session,
                                           const std::string& speaker) { replyRuns_.floorFreed(channel, session, speaker); });
}

bool Hub::addLive(const std::shared_ptr<Connection>& c) {
  std::lock_guard lk(liveLock_);
  if (stopping_ || cutOff_) return false;
  if (live_.insert(c).second) liveOfKind(*c).add();
  return true;
}

void Hub::removeLive(const std::shared_ptr<Connection>& c) {
  std::lock_guard lk(liveLock_);
  if (live_.erase(c)) liveOfKind(*c).sub();
}

size_t Hub::liveConnections() {
  std::lock_guard lk(liveLock_);
  return live_.size();
}

size_t Hub::closeRemovedAgents(const std::vector<std::string>& participantIDs) {
  if (participantIDs.empty()) return 0;
  std::unordered_set<std::string> gone(participantIDs.begin(), participantIDs.end());
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lk(liveLock_);
    for (const auto& c : live_)
      if (c->isAgent() && gone.contains(c->participantID)) closing.push_back(c);
  }
  for (const auto& c : closing) {
    Log("handleWebSocket: closing {{id}}: its agent key was removed", "id", c->participantID);
    c->close(kKeyRemovedCode, kKeyRemovedReason);
  }
  return closing.size();
}

size_t Hub::setCutOff(bool cutOff) {
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lk(liveLock_);
    cutOff_ = cutOff;
    if (cutOff) closing.assign(live_.begin(), live_.end());
  }
  for (const auto& c : closing) c->close(kCutOffCode, kCutOffReason);
  return closing.size();
}

bool Hub::cutOff() {
  std::lock_guard lk(liveLock_);
  return cutOff_;
}

bool Hub::stopping() {
  std::lock_guard lk(liveLock_);
  return stopping_;
}

bool Hub::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lk(liveLock_);
    stopping_ = true;
    open.assign(live_.begin(), live_.end());
  }
  stopped_.store(true, std::memory_order_release);
  // A message whose handling began before the stop is routed, delivered and handed to the
  // secretary in full. Handling runs on the connection's executor, one handler at a time, so
  // once a step posted there now has run, no handling of that connection is under way and every
  // later one sees the stop.
  auto pending = std::make_shared<std::atomic<size_t>>(open.size());
  for (const auto& c : open) {
    c->close(static_cast<uint16_t>(websocket::close_code::going_away), kShutdownReason);
    asio::post(c->ws().get_executor(), [pending] { pending->fetch_sub(1); });
  }
  // A message being routed on the blocking pool is still being handled.
  while (pending->load() != 0 || routesAway_.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::shared_ptr<AgentPool> Hub::poolOf(const std::string& key, const std::string& agentID) {
  std::lock_guard lk(poolsMu_);
  std::erase_if(pools_, [](const auto& p) { return p.second.expired(); });
  auto& slot = pools_[key];
  auto pool = slot.lock();
  if (pool) return pool;
  if (!sharedPools_) {
    slot = pool = std::make_shared<AgentPool>();
    return pool;
  }
  // A message that waited for its session's record goes to the member the record names; the
  // pool holds only its live members, so the connection is still there.
  slot = pool = std::make_shared<AgentPool>(agentID, *sharedPools_, [](const Participant& member, const SharedText& text) {
    if (const_cast<Connection&>(static_cast<const Connection&>(member)).send(text) != Sent::Queued)
      Log("agent pool: send to {{p}} failed: {{e}}", "p", member.participantID, "e", "connection is closing");
  });
  return pool;
}

}  // namespace halyx
