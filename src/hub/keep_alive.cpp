/*
 * Pings a connection after each interval and closes it when the matching pong does not come in
 * time. One timer serves both waits in turn: waitInterval leads to ping, whose handler starts the
 * next interval or closes. A pending wait holds this object through shared_from_this, so a
 * shared_ptr must own it before start; the connection is held only weakly.
 */
#include "hub/keep_alive.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"

namespace halyx {

namespace websocket = boost::beast::websocket;

KeepAlive::KeepAlive(const std::shared_ptr<Connection>& c, std::chrono::milliseconds interval,
                     std::chrono::milliseconds timeout)
    : conn_(c), timer_(c->ws().get_executor()), interval_(interval), timeout_(timeout) {}

void KeepAlive::start() { waitInterval(); }

// The flag is needed besides the cancel: ping's handler ignores its error code, and a wait that
// has already expired can no longer be cancelled.
void KeepAlive::stop() {
  stopped_ = true;
  timer_.cancel();
}

// Only the latest ping counts: once ping 2 is out, a late pong carrying "1" changes nothing. The
// cancel makes ping's handler run early, and that starts the next interval.
void KeepAlive::pongReceived(std::string_view payload) {
  if (awaitingPong_ && payload == expected_) {
    awaitingPong_ = false;
    timer_.cancel();
  }
}

void KeepAlive::waitInterval() {
  timer_.expires_after(interval_);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && !self->stopped_) self->ping();
  });
}

void KeepAlive::ping() {
  auto c = conn_.lock();
  if (!c) return;
  expected_ = std::to_string(++counter_);
  awaitingPong_ = true;
  c->ping(expected_);
  timer_.expires_after(timeout_);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
    if (self->stopped_) return;
    if (!self->awaitingPong_) {
      self->waitInterval();  // the pong came: the timer was cancelled for it
      return;
    }
    if (auto c = self->conn_.lock(); c && c->readingPaused) {
      // The hub stopped reading this client, so its pong may be waiting unread.
      self->awaitingPong_ = false;
      self->waitInterval();
      return;
    }
    Log("handleWebSocket: ping failed: {{e}}", "e", "no pong within " + text::duration(self->timeout_));
    if (auto c = self->conn_.lock()) {
      if (!c->closing()) metrics::hub().pingTimeoutCloses.add();
      c->close(static_cast<uint16_t>(websocket::close_code::going_away), "ping timeout");
    }
  });
}

}  // namespace halyx
