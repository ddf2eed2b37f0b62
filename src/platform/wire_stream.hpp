// The TCP stream under a server WebSocket. The WebSocket reads and writes through it as usual,
// and the connection's writer also hands it ready-made frames, several at once, without the
// per-message work of the WebSocket's own write operation. Every write goes out whole and writes
// go out one after the other, so a control frame the WebSocket sends by itself (a pong, a close
// reply) never lands in the middle of one of ours, and none of ours follows a close frame. Used
// from the connection's executor only (its strand, or the only I/O thread).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "platform/frame_check.hpp"

namespace halyx::platform {

// The longest header of an unmasked frame: 2 bytes, then an 8-byte length.
constexpr size_t kMaxFrameHeaderBytes = 10;
// Buffers handed to the kernel in one gathered write (writeNow); a longer list takes more calls.
constexpr size_t kMaxGatherBuffers = 64;
constexpr uint8_t kTextFrame = 0x1;
constexpr uint8_t kCloseFrame = 0x8;
constexpr uint8_t kPingFrame = 0x9;
constexpr uint8_t kPongFrame = 0xA;

// Writes the header of a whole (FIN) unmasked frame, as a server sends it, into `out`; returns its
// length.
size_t serverFrameHeader(uint8_t opcode, size_t payloadBytes, uint8_t (&out)[kMaxFrameHeaderBytes]);

class WireStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;
  using Signature = void(boost::system::error_code, std::size_t);

  // Takes the socket of the HTTP connection that upgraded; its time limits end with it (the
  // WebSocket keeps its own), and so does the memory they took.
  explicit WireStream(boost::beast::tcp_stream stream) : socket_(stream.release_socket()) {}
  explicit WireStream(next_layer_type socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  // Whether the WebSocket holds none of the client's bytes: all it was given ends with the last
  // frame of its `messagesRead`-th data message. A reader that has read that many whole messages
  // may then wait for the socket with asyncWaitReadable before it reads the next one, and an idle
  // connection holds no read operation, and no buffer for one, while it waits.
  bool drained(uint64_t messagesRead) const {
    return readAhead_.empty() && frameCheck_.atMessageEnd() && frameCheck_.messagesEnded() == messagesRead;
  }

  // Waits until the client has sent something, after telling the hook the reader is about to wait
  // for the socket (as a read of the socket would). It peeks at one byte rather than waiting for
  // readiness: a wait would miss bytes that came while nothing was reading (the socket reports
  // their arrival once, and nobody was asking), a peek sees them at once.
  template <class Token>
  auto asyncWaitReadable(Token&& token) {
    releaseHeld();
    peeked_ = 0;
    return socket_.async_receive(boost::asio::buffer(&peeked_, 1), next_layer_type::message_peek,
                                 std::forward<Token>(token));
  }

  // After asyncWaitReadable, with the WebSocket drained: takes a whole pong frame waiting at the
  // front of the socket and puts its payload in `payload`, without the WebSocket, whose read
  // would otherwise stay on, with its buffer, until the client's next message: the keep-alive's
  // pongs are all a quiet client sends. False, taking nothing, when the front is anything else
  // (or only part of a pong has come): the WebSocket reads it as usual.
  bool takePong(std::string& payload);

  // `release` is called, with `context`, each time the WebSocket has used up the input it holds
  // and is about to wait for the socket, and before a close frame goes out. While `holding` says the reader holds something back for
  // that moment (replies to the input it read), bytes the client sent meanwhile are read first,
  // without waiting: a few reads in a row at most, so what is held back leaves soon even from a
  // client that never stops sending.
  void beforeSocketRead(void (*release)(void*), bool (*holding)(const void*), void* context) {
    beforeSocketRead_ = release;
    holding_ = holding;
    hookContext_ = context;
  }
  // Reads taken at once, without letting go what the reader holds back, before it is let go all
  // the same. Each such read saves a system call for every connection whose replies it holds,
  // and costs one (the read that finds nothing) when the client has sent nothing more.
  static constexpr int kReadsWhileHolding = 4;

  // Bytes the client sent before the stream was made (right behind its upgrade request): the
  // first reads return them before reading the socket.
  void readAhead(std::string bytes) { readAhead_ = std::move(bytes); }

  // Reads go straight to the socket, after any read-ahead bytes: the WebSocket keeps its own
  // time limits. The bytes read are shown to the frame check on the way; on a fault it finds,
  // the read fails after this stream has sent the close frame the fault calls for.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, const Buffers& b) {
          if (!readAhead_.empty()) {
            size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(readAhead_));
            readAhead_.erase(0, n);
            if (readAhead_.empty()) std::string().swap(readAhead_);
            if (auto fault = check(b, n)) return failRead(*fault, std::move(handler));
            boost::asio::post(get_executor(),
                              boost::asio::append(std::move(handler), boost::system::error_code(), n));
            return;
          }
          if (readsWhileHolding_ < kReadsWhileHolding && holding_ && holding_(hookContext_)) {
            if (size_t n = receiveNow(b)) {
              ++readsWhileHolding_;
              if (auto fault = check(b, n)) return failRead(*fault, std::move(handler));
              boost::asio::post(get_executor(),
                                boost::asio::append(std::move(handler), boost::system::error_code(), n));
              return;
            }
          }
          releaseHeld();
          auto executor = boost::asio::get_associated_executor(handler, get_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          socket_.async_read_some(
              b, boost::asio::bind_cancellation_slot(
                     slot, boost::asio::bind_executor(
                               executor, [this, b, handler = std::move(handler)](boost::system::error_code ec,
                                                                                 size_t n) mutable {
                                 if (!ec)
                                   if (auto fault = check(b, n)) return failRead(*fault, std::move(handler));
                                 std::move(handler)(ec, n);
                               })));
        },
        token, buffers);
  }

  // The WebSocket's own writes (control frames: pongs, close frames): writes all of `buffers`
  // (or fails) once the writes queued before it are done; the handler runs on this stream's
  // executor.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, const Buffers& b) {
          if (startsCloseFrame(b)) {
            releaseHeld();
            closeFrameWritten_ = true;
          }
          if (busy_)
            wait(b, std::move(handler), false);
          else
            start(b, std::move(handler));
        },
        token, buffers);
  }

  // The same for the connection's writer: writes all of `buffers`, which must stay alive and are
  // used up on the way. Lighter than the general form: no copy of the buffer list per step.
  template <class Handler>
  void async_write_all(std::span<boost::asio::const_buffer> buffers, Handler handler) {
    if (closeFrameWritten_) {
      refuseAfterClose(std::move(handler));
      return;
    }
    if (busy_) {
      wait(buffers, std::move(handler), true);
      return;
    }
    busy_ = true;
    writeRest(buffers, Done<Handler>{this, std::move(handler)}, 0);
  }

  // Writes as much of `rest` as the socket takes at once, without waiting, and moves `rest` past
  // it. True when all of it went out. Writes nothing while another write is on the socket. Saves
  // the writer a trip through the I/O loop for each write the socket can take whole, which is
  // nearly every write to a client that keeps up. Fails once a close frame has been written.
  bool writeNow(std::span<boost::asio::const_buffer>& rest, boost::system::error_code& ec);

  // Blocking forms, for a handshake done before any asynchronous write.
  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) { return socket_.read_some(b, ec); }
  template <class Buffers>
  size_t read_some(const Buffers& b) { return socket_.read_some(b); }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) { return boost::asio::write(socket_, b, ec); }
  template <class Buffers>
  size_t write_some(const Buffers& b) { return boost::asio::write(socket_, b); }

 private:
  struct Waiting {
    std::vector<boost::asio::const_buffer> buffers;
    boost::asio::any_completion_handler<Signature> handler;
    bool data = false;  // the connection writer's frames, not the WebSocket's own
  };

  // Whether the write begins with a close frame's header: FIN set, no reserved bit, opcode 8 (the
  // handshake's HTTP response, also written here, begins with "H").
  template <class Buffers>
  static bool startsCloseFrame(const Buffers& b) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer part(*it);
      if (part.size() == 0) continue;
      return *static_cast<const uint8_t*>(part.data()) == (0x80 | kCloseFrame);
    }
    return false;
  }

  // Shows the first `n` bytes of `b`, just read, to the frame check.
  template <class Buffers>
  std::optional<ClientFrameCheck::Fault> check(const Buffers& b, size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(b); n > 0 && it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::mutable_buffer part(*it);
      size_t take = std::min(n, part.size());
      if (auto fault = frameCheck_.feed({static_cast<const uint8_t*>(part.data()), take})) return fault;
      n -= take;
    }
    return std::nullopt;
  }

  // Sends the close frame for `fault` (unless one went out already) and the end of this side's
  // stream, then fails the read.
  template <class Handler>
  void failRead(ClientFrameCheck::Fault fault, Handler handler) {
    auto fail = [this, error = fault.error, handler = std::move(handler)](boost::system::error_code, size_t) mutable {
      boost::system::error_code ignored;
      socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
      std::move(handler)(error, size_t{0});
    };
    if (closeFrameWritten_) {
      boost::asio::post(get_executor(), boost::asio::append(std::move(fail), boost::system::error_code(), size_t{0}));
      return;
    }
    releaseHeld();
    closeFrameWritten_ = true;
    faultClose_[0] = 0x80 | kCloseFrame;
    faultClose_[1] = 2;
    faultClose_[2] = static_cast<uint8_t>(fault.closeCode >> 8);
    faultClose_[3] = static_cast<uint8_t>(fault.closeCode);
    auto frame = boost::asio::buffer(faultClose_);
    if (busy_)
      wait(std::array{boost::asio::const_buffer(frame)}, std::move(fail), false);
    else
      start(std::array{boost::asio::const_buffer(frame)}, std::move(fail));
  }

  // Completes a data write that came after the close frame without writing it.
  template <class Handler>
  void refuseAfterClose(Handler handler) {
    boost::asio::post(get_executor(),
                      boost::asio::append(std::move(handler), boost::asio::error::make_error_code(
                                                                  boost::asio::error::shut_down),
                                          size_t{0}));
  }

  // Completes one whole write, starts the next waiting one, then tells the writer.
  template <class Handler>
  struct Done {
    WireStream* stream;
    Handler handler;
    void operator()(boost::system::error_code ec, std::size_t n) {
      stream->busy_ = false;
      stream->startWaiting();
      std::move(handler)(ec, n);
    }
  };

  template <class Buffers, class Handler>
  void start(const Buffers& b, Handler handler) {
    busy_ = true;
    boost::asio::async_write(socket_, b, Done<Handler>{this, std::move(handler)});
  }

  // Writes what is left of `rest`, then reports the whole count.
  template <class Handler>
  void writeRest(std::span<boost::asio::const_buffer> rest, Handler handler, size_t done) {
    socket_.async_write_some(
        rest, [this, rest, done, handler = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
          done += n;
          consume(rest, n);
          if (ec || rest.empty())
            std::move(handler)(ec, done);
          else
            writeRest(rest, std::move(handler), done);
        });
  }

  // Moves `rest` past its first `n` bytes.
  static void consume(std::span<boost::asio::const_buffer>& rest, size_t n);
  // Lets go what the reader holds back: it is about to wait for the socket, or a close frame is
  // about to end what may be written (replies held back must go out before it).
  void releaseHeld() {
    readsWhileHolding_ = 0;
    if (beforeSocketRead_) beforeSocketRead_(hookContext_);
  }
  // Reads what the socket holds into `b` without waiting; 0 when it holds nothing (or at the end
  // of the stream, or on a failure, which the asynchronous read that follows then reports).
  template <class Buffers>
  size_t receiveNow(const Buffers& b) {
    iovec parts[kMaxGatherBuffers];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b) && count < std::size(parts); ++it) {
      boost::asio::mutable_buffer part(*it);
      if (part.size() > 0) parts[count++] = {part.data(), part.size()};
    }
    return count == 0 ? 0 : receiveNow(parts, count);
  }
  size_t receiveNow(iovec* parts, size_t count);

  template <class Buffers, class Handler>
  void wait(const Buffers& b, Handler handler, bool data) {
    if (!waiting_) waiting_ = std::make_unique<std::deque<Waiting>>();
    waiting_->push_back({{boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b)},
                         boost::asio::any_completion_handler<Signature>(std::move(handler)),
                         data});
  }

  void startWaiting() {
    while (waiting_ && !waiting_->empty()) {
      Waiting next = std::move(waiting_->front());
      waiting_->pop_front();
      if (waiting_->empty()) waiting_.reset();
      if (next.data && closeFrameWritten_) {
        refuseAfterClose(std::move(next.handler));
        continue;
      }
      auto buffers = std::move(next.buffers);
      start(buffers, std::move(next.handler));
      return;
    }
  }

  next_layer_type socket_;
  // Writes that came while another was on the socket: at most one of the WebSocket's (it writes
  // one frame at a time) and one of the connection's writer. Made only when needed.
  std::unique_ptr<std::deque<Waiting>> waiting_;
  bool busy_ = false;
  bool closeFrameWritten_ = false;  // sent or echoed: no data frame may follow
  std::string readAhead_;
  ClientFrameCheck frameCheck_;
  uint8_t faultClose_[4] = {};  // the close frame sent for a fault the frame check found
  uint8_t peeked_ = 0;          // where asyncWaitReadable peeks
  void (*beforeSocketRead_)(void*) = nullptr;
  bool (*holding_)(const void*) = nullptr;
  void* hookContext_ = nullptr;
  int readsWhileHolding_ = 0;  // reads taken at once since the reader last let go what it holds
};

// How the WebSocket ends the TCP connection under it.
void teardown(boost::beast::role_type role, WireStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, WireStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace halyx::platform
