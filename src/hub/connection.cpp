#include "hub/connection.hpp"

#include "core/format.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"

namespace halyx {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Spare write batches each thread keeps (about 200 KiB): enough for a broadcast to a few hundred
// members without going to the allocator.
constexpr size_t kSpareBatchesPerThread = 256;

// How long a close handshake may take before the socket is simply shut.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

Connection::Connection(WebSocket ws, std::string id, ParticipantKind kindIn, QueueLimits limits)
    : Participant(std::move(id), kindIn),
      ws_(std::move(ws)),
      executor_(ws_.get_executor()),
      limits_(limits) {
  ws_.next_layer().beforeSocketRead([](void* self) { static_cast<Connection*>(self)->releaseReplies(); },
                                    [](const void* self) { return !static_cast<const Connection*>(self)->heldBack_.empty(); },
                                    this);
}

bool Connection::closing() const { return closeRequested_.load(std::memory_order_acquire); }

std::vector<std::shared_ptr<Connection>>*& Connection::openBurst() {
  thread_local std::vector<std::shared_ptr<Connection>>* open = nullptr;
  return open;
}

Connection::Burst::Burst(Connection& reader)
    : outer_(std::exchange(openBurst(), &reader.heldBack_)),
      releaseBeforeWaiting_([](void* r) { static_cast<Connection*>(r)->releaseReplies(); }, &reader) {}
Connection::Burst::~Burst() { openBurst() = outer_; }

void Connection::startWriter() {
  if (writer_ == Writer::Running) return;
  bool fullBatch = queue_.size() - head_ >= kFramesPerWrite;
  if (writer_ == Writer::HeldBack && !fullBatch) return;
  if (writer_ == Writer::Idle && !fullBatch && openBurst() != nullptr) {
    writer_ = Writer::HeldBack;
    openBurst()->push_back(shared_from_this());
    return;
  }
  writer_ = Writer::Running;
  // Posted, never run inline: the caller holds m_, which the writer takes.
  asio::post(executor_, [self = shared_from_this()] { self->writeNext(); });
}

// Whether work for `ex` may run right here: this thread is running its strand, or it is the only
// I/O thread's executor and this thread runs it.
static bool runsHere(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return io->running_in_this_thread();
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->running_in_this_thread();
  return false;
}

void Connection::releaseReplies() {
  if (heldBack_.empty()) return;
  // Taken off the list first: a writer started here may send its close frame, which lets go what
  // this reader holds again, from inside this loop.
  std::vector<std::shared_ptr<Connection>> held;
  held.swap(heldBack_);
  for (const auto& c : held) {
    {
      std::lock_guard lk(c->m_);
      if (c->writer_ != Writer::HeldBack) continue;  // started meanwhile with a full batch
      c->writer_ = Writer::Running;
    }
    // Written from here where this thread may run the writer (a broadcast's members all share
    // the only I/O thread); posted to the writer's strand otherwise.
    if (runsHere(c->executor_))
      c->writeNext();
    else
      asio::post(c->executor_, [self = c] { self->writeNext(); });
  }
  held.clear();
  if (heldBack_.empty()) heldBack_.swap(held);  // keeps the list's room for the next burst
}

Sent Connection::send(SharedText text) {
  std::lock_guard lk(m_);
  if (closeRequested_) return Sent::Closing;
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
    metrics::hub().slowConsumerCloses.add();
    // A write stuck on a client that does not read cannot finish: the socket is shut when this
    // limit passes, which ends the pending write and read.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor(), kCloseTimeout);
      timer->async_wait([self, timer](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(self->ws_).close(ignored);
      });
    });
    startWriter();
    return Sent::SlowConsumer;
  }
  queuedBytes_ += text->size();
  queue_.push_back({std::move(text), false});
  startWriter();
  metrics::hub().deliveries.add();
  return Sent::Queued;
}

void Connection::ping(std::string payload) {
  std::lock_guard lk(m_);
  if (closeRequested_) return;
  queue_.push_back({std::make_shared<const std::string>(std::move(payload)), true});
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

// The writer.
//
// States (writer_, under m_): Idle, no writer task and nothing being written; HeldBack, messages
// are queued but a reader's burst holds the start back; Running, writeNext or its write is under
// way. send() only queues and, from Idle, starts the writer (posted, never inline, because the
// caller holds m_). Exactly one write is on the socket at a time.
//
// Coalesced gathered write: writeNext takes up to kFramesPerWrite queued messages, frames each
// itself (an unmasked header from serverFrameHeader) and hands headers and payloads to the
// socket as one list of buffers, so a burst of deliveries costs one system call, not one each.
// The payloads are the shared encodings of broadcasts: nothing is copied per recipient.
//
// Non-blocking first attempt: WireStream::writeNow offers the batch to the kernel with
// MSG_DONTWAIT. When it takes it whole, which it nearly always does for a client that keeps up,
// the writer goes straight on to the next batch (up to kWritesPerTurn in a row, then it posts
// itself to let other work on the thread run). Only what the socket does not take goes through
// the asynchronous write, whose completion calls writeNext again.
//
// Hold-back during a burst: while a reader handles messages that arrived together (Burst), a
// writer it would start is parked in HeldBack and listed with the reader. The reader releases them
// when it has used up its input and is about to wait for its socket, or before it waits on
// anything else (the wait hook), so replies to a burst leave together and nobody waits for
// another connection's slow step. A full batch starts at once. Input that came while the reader
// handled the burst counts as part of it: while replies are held, the stream first reads what the
// socket has without waiting, a few times in a row at most (WireStream::kReadsWhileHolding).
//
// Ending: close() asks for a close frame after what is queued; writeClose sends it through the
// WebSocket, after which the stream refuses data frames. A failed write (writeFailed) drops the
// queue; the reader sees the failure too and cleans up.
void Connection::writeNext() {
  // Writes the socket takes at once go out here one after another; a few at most, so that other
  // threads filling this queue never keep the thread here.
  for (int turn = 0;; ++turn) {
    if (turn == kWritesPerTurn) {
      asio::post(executor_, [self = shared_from_this()] { self->writeNext(); });
      return;
    }
    size_t count = 0;
    bool sendClose = false;
    uint16_t code = 1000;
    std::string reason;
    {
      std::lock_guard lk(m_);
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
        batch_.reset();
        if (!closeRequested_ || closeSent_) {
          writer_ = Writer::Idle;
          return;
        }
        closeSent_ = sendClose = true;
        code = closeCode_;
        reason = closeReason_;
      } else {
        if (!batch_) batch_ = takeBatch();
        count = std::min(queue_.size() - head_, kFramesPerWrite);
        for (size_t i = 0; i < count; ++i) {
          Item& item = queue_[head_++];
          if (!item.ping) queuedBytes_ -= item.bytes->size();
          batch_->items[i] = std::move(item);
        }
      }
    }
    if (sendClose) {
      writeClose(code, std::move(reason));
      return;
    }
    if (!writeBatch(count)) return;
  }
}

void Connection::writeClose(uint16_t code, std::string reason) {
  auto self = shared_from_this();
  auto finished = [self](boost::system::error_code) {
    std::lock_guard lk(self->m_);
    self->writer_ = Writer::Idle;
  };
  if (ws_.is_open())
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), finished);
  else
    finished({});
}

bool Connection::writeBatch(size_t count) {
  Batch& b = *batch_;
  for (size_t i = 0; i < count; ++i) {
    const std::string& payload = *b.items[i].bytes;
    size_t headerBytes = platform::serverFrameHeader(b.items[i].ping ? platform::kPingFrame : platform::kTextFrame,
                                                     payload.size(), b.headers[i]);
    b.buffers[2 * i] = asio::buffer(b.headers[i], headerBytes);
    b.buffers[2 * i + 1] = asio::buffer(payload);
  }
  std::span<asio::const_buffer> rest(b.buffers, 2 * count);
  boost::system::error_code ec;
  if (ws_.next_layer().writeNow(rest, ec) || ec) {
    for (size_t i = 0; i < count; ++i) b.items[i].bytes.reset();
    if (!ec) return true;
    writeFailed();
    return false;
  }
  // The items stay in the batch, and so alive, until the rest is written.
  ws_.next_layer().async_write_all(rest, [self = shared_from_this(), count](boost::system::error_code ec, size_t) {
    for (size_t i = 0; i < count; ++i) self->batch_->items[i].bytes.reset();
    if (ec)
      self->writeFailed();
    else
      self->writeNext();
  });
  return false;
}

void Connection::writeFailed() {
  // The socket failed; the reader sees it too and cleans up. Nothing more is written.
  std::lock_guard lk(m_);
  closeRequested_ = true;
  closeSent_ = true;
  queue_.clear();
  head_ = 0;
  queuedBytes_ = 0;
  batch_.reset();
  writer_ = Writer::Idle;
}

std::vector<std::unique_ptr<Connection::Batch>>& Connection::spareBatches() {
  thread_local std::vector<std::unique_ptr<Batch>> spare;
  return spare;
}

std::unique_ptr<Connection::Batch, Connection::BatchRecycler> Connection::takeBatch() {
  auto& spare = spareBatches();
  if (spare.empty()) return std::unique_ptr<Batch, BatchRecycler>(new Batch());
  std::unique_ptr<Batch, BatchRecycler> b(spare.back().release());
  spare.pop_back();
  return b;
}

void Connection::BatchRecycler::operator()(Batch* b) const {
  for (auto& item : b->items) item.bytes.reset();
  auto& spare = spareBatches();
  if (spare.size() < kSpareBatchesPerThread)
    spare.emplace_back(b);
  else
    delete b;
}


void sendError(Connection& c, std::string event, const std::string& operation) {
  if (c.send(std::move(event)) != Sent::Queued)
    Log("{{op}}: send error to {{p}} failed: {{e}}", "op", operation, "p", c.participantID, "e", "connection is closing");
}

}  // namespace halyx
