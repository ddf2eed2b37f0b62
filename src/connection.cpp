#include "connection.hpp"

#include "foundation/format.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "foundation/logger/log.hpp"

namespace halyx {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// How long a close handshake may take before the socket is simply shut.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

Connection::Connection(WebSocket ws, std::string id, std::string kindIn, std::string name, QueueLimits limits)
    : participantID(std::move(id)),
      kind(std::move(kindIn)),
      username(std::move(name)),
      ws_(std::move(ws)),
      limits_(limits) {}

bool Connection::closing() const {
  std::lock_guard lk(m_);
  return closeRequested_;
}

void Connection::startWriter() {
  if (writerRunning_) return;
  writerRunning_ = true;
  // Posted, never run inline: the caller holds m_, which the writer takes.
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
}

bool Connection::send(SharedText text) {
  std::lock_guard lk(m_);
  if (closeRequested_) return false;
  size_t waiting = queue_.size() - head_;
  if (waiting + 1 > limits_.maxMessages || queuedBytes_ + text->size() > limits_.maxBytes) {
    // Too far behind: drop what waits and close. Nobody else waits for this client.
    queue_.clear();
    head_ = 0;
    queuedBytes_ = 0;
    closeRequested_ = true;
    closeCode_ = static_cast<uint16_t>(websocket::close_code::policy_error);
    closeReason_ = "slow consumer";
    Log("Connection: closing slow consumer {{p}}", "p", participantID);
    // A write stuck on a client that does not read cannot finish: the socket is shut when this
    // limit passes, which ends the pending write and read.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor(), kCloseTimeout);
      timer->async_wait([self, timer](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
    });
    startWriter();
    return false;
  }
  queuedBytes_ += text->size();
  queue_.push_back({Item::Kind::Text, std::move(text), {}});
  startWriter();
  return true;
}

void Connection::ping(std::string payload) {
  std::lock_guard lk(m_);
  if (closeRequested_) return;
  queue_.push_back({Item::Kind::Ping, nullptr, std::move(payload)});
  startWriter();
}

void Connection::close(uint16_t code, std::string reason) {
  std::lock_guard lk(m_);
  if (closeRequested_) return;
  closeRequested_ = true;
  closeCode_ = code;
  closeReason_ = std::move(reason);
  startWriter();
}

void Connection::writeNext() {
  Item item;
  bool sendClose = false;
  uint16_t code = 1000;
  std::string reason;
  {
    std::lock_guard lk(m_);
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
      if (!closeRequested_ || closeSent_) {
        writerRunning_ = false;
        return;
      }
      closeSent_ = sendClose = true;
      code = closeCode_;
      reason = closeReason_;
    } else {
      item = std::move(queue_[head_++]);
      if (item.text) queuedBytes_ -= item.text->size();
    }
  }
  auto self = shared_from_this();
  if (sendClose) {
    auto finished = [self](boost::system::error_code) {
      std::lock_guard lk(self->m_);
      self->writerRunning_ = false;
    };
    if (ws_.is_open())
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), finished);
    else
      finished({});
    return;
  }
  if (item.kind == Item::Kind::Ping) {
    ws_.async_ping(websocket::ping_data(item.ping), [self](boost::system::error_code ec) { self->written(ec); });
  } else {
    ws_.text(true);
    const std::string& bytes = *item.text;
    ws_.async_write(asio::buffer(bytes), [self, keep = std::move(item.text)](boost::system::error_code ec, size_t) {
      self->written(ec);
    });
  }
}

void Connection::written(boost::system::error_code ec) {
  if (!ec) {
    writeNext();
    return;
  }
  // The socket failed; the reader sees it too and cleans up. Nothing more is written.
  std::lock_guard lk(m_);
  closeRequested_ = true;
  closeSent_ = true;
  queue_.clear();
  head_ = 0;
  queuedBytes_ = 0;
  writerRunning_ = false;
}

void Connection::channelsChanged() {
  channelsText = channels.empty() ? nullptr : std::make_shared<const std::string>(listForm(channels));
}

}  // namespace halyx
