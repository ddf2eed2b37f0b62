// One live WebSocket client: its identity, its memberships, and a bounded outbound queue drained
// by one writer, so a send never waits on the client's socket. The writer frames queued messages
// itself and writes as many as are waiting in one gathered write.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hub/participant.hpp"
#include "platform/wait_hook.hpp"
#include "platform/wire_stream.hpp"
#include "hub/participant_limits.hpp"
#include "hub/streaming_runs.hpp"

namespace halyx {

using WebSocket = boost::beast::websocket::stream<platform::WireStream>;
using SharedText = std::shared_ptr<const std::string>;

// What became of a message given to Connection::send.
enum class Sent : uint8_t {
  Queued,        // it will be written
  Closing,       // the connection is closing: not queued
  SlowConsumer,  // the client was too far behind: closed with 1008, nothing queued
};

struct QueueLimits {
  size_t maxMessages = 1024;         // queued messages before the client counts as too slow
  size_t maxBytes = 8 * 1024 * 1024;  // queued bytes before the same (a few large messages)
};

class Connection : public Participant, public std::enable_shared_from_this<Connection> {
 public:
  Connection(WebSocket ws, std::string participantID, ParticipantKind kind, QueueLimits limits);

  // Queues one text message. A client too far behind is closed with 1008 "slow consumer"
  // instead. Safe from any thread.
  Sent send(SharedText text);
  Sent send(std::string text) { return send(std::make_shared<const std::string>(std::move(text))); }
  // Queues a ping with the payload, written in order with the messages.
  void ping(std::string payload);
  // Sends the close frame after what is queued, then ends the writer. The first request counts.
  void close(uint16_t code, std::string reason);


  // Replies to messages that arrived together leave together. While a reader handles a message
  // inside a Burst, a writer the handling would start is held back instead, until the reader has
  // used up the input it holds, and what the client sent meanwhile (a few reads of the socket
  // that need no wait), and is about to wait for its socket (or stops: releaseReplies),
  // or until the handling is about to wait on anything else (the database, a file): nobody waits
  // for another connection's slow handling. A writer with a full batch waiting starts at once,
  // so a burst never holds back more than one write's worth for a client.
  class Burst {
   public:
    explicit Burst(Connection& reader);
    ~Burst();
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    std::vector<std::shared_ptr<Connection>>* outer_;
    platform::WaitHookScope releaseBeforeWaiting_;
  };
  // Starts the writers this connection's reader held back. Runs where the reader runs.
  void releaseReplies();

  WebSocket& ws() { return ws_; }
  bool closing() const;

  // This connection's share of its participant's windows, shared with the participant's other
  // connections; set before the reader starts.
  ParticipantLimits::Slot budget;
  // Used only by the connection's reader: the session whose recording queue was full after the
  // last message (the reader waits for room before reading on).
  struct SessionKey {
    std::string channel;
    std::string sessionID;
  };
  std::optional<SessionKey> recordingFull;
  // The replies this connection streams (ReplyRuns).
  StreamingRuns streaming;
  // Set while the reader has stopped reading on purpose (waiting for recording room): a pong the
  // client sent is then unread, which the keep-alive must not count against it. Touched only on
  // the connection's executor.
  bool readingPaused = false;

 private:
  struct Item {
    SharedText bytes;  // a text message, or a ping's payload
    bool ping = false;
  };
  // The frames of one write: the items taken off the queue, their headers, and the buffers
  // that gather both. Held only while the writer runs.
  static constexpr size_t kFramesPerWrite = 12;
  struct Batch {
    Item items[kFramesPerWrite];
    uint8_t headers[kFramesPerWrite][platform::kMaxFrameHeaderBytes];
    boost::asio::const_buffer buffers[2 * kFramesPerWrite];
  };
  static_assert(sizeof(Batch) <= 1024);
  static_assert(2 * kFramesPerWrite <= platform::kMaxGatherBuffers, "a whole batch goes out in one system call");
  // Batches come and go as often as a writer starts and stops, for every member of a channel at
  // once after a broadcast: each thread keeps some spare ones instead of going to the allocator.
  struct BatchRecycler {
    void operator()(Batch* b) const;
  };
  static std::unique_ptr<Batch, BatchRecycler> takeBatch();
  static std::vector<std::unique_ptr<Batch>>& spareBatches();
  // Starts the writer unless it runs already, or holds its start back inside a Burst (with m_
  // held). The writer exists only while there is something to write, so an idle connection costs
  // no writer task.
  void startWriter();
  // The held-back list of the reader whose Burst is open on this thread, if any.
  static std::vector<std::shared_ptr<Connection>>*& openBurst();
  // Writes the waiting items, or the close frame once the queue is empty and a close was asked
  // for; each completed write leads to the next. Runs on the connection's executor.
  void writeNext();
  // Writes in a row before the writer lets other work on its thread go first.
  static constexpr int kWritesPerTurn = 8;
  // Frames the first `count` items of the batch and writes them in one go. True when the socket
  // took them at once; otherwise the write completes later and goes on with writeNext.
  bool writeBatch(size_t count);
  void writeClose(uint16_t code, std::string reason);
  void writeFailed();

  WebSocket ws_;
  // The socket's executor (its strand when there are several I/O threads), kept once: a
  // broadcast asks each member's for where its writer runs, and a copy of one costs more than
  // the question.
  const boost::asio::any_io_executor executor_;
  QueueLimits limits_;
  mutable std::mutex m_;
  // Waiting items are queue_[head_..]; the vector allocates nothing until the first send.
  std::vector<Item> queue_;
  size_t head_ = 0;
  size_t queuedBytes_ = 0;
  std::unique_ptr<Batch, BatchRecycler> batch_;  // touched only by the writer
  enum class Writer : uint8_t { Idle, HeldBack, Running };
  Writer writer_ = Writer::Idle;
  // Writers held back by this connection's reader; touched only where the reader runs.
  std::vector<std::shared_ptr<Connection>> heldBack_;
  // Written under m_; read without it by closing().
  std::atomic<bool> closeRequested_{false};
  bool closeSent_ = false;
  uint16_t closeCode_ = 1000;
  std::string closeReason_;
};

// Queues an error event for the client; one that cannot be queued (the connection is closing)
// is logged under `operation`.
void sendError(Connection& c, std::string event, const std::string& operation);

}  // namespace halyx
