/*
 * Builds frame headers and does the socket work that must not wait: gathered sends, reads of what
 * has already arrived, and taking a pong out of the input. A full or empty socket shows in the
 * return value, and the caller can then turn to the asynchronous operations. writeNow and takePong
 * depend on state those operations set, so all of them belong on one executor.
 */
#include "platform/wire_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace halyx::platform {

// The length takes the shortest of three forms, high byte first: a text payload of 300 bytes gives
// 0x81, 126, 0x01, 0x2C and returns 4.
size_t serverFrameHeader(uint8_t opcode, size_t payloadBytes, uint8_t (&out)[kMaxFrameHeaderBytes]) {
  out[0] = static_cast<uint8_t>(0x80 | opcode);  // FIN: every message is one frame
  if (payloadBytes < 126) {
    out[1] = static_cast<uint8_t>(payloadBytes);
    return 2;
  }
  if (payloadBytes < 65536) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payloadBytes >> 8);
    out[3] = static_cast<uint8_t>(payloadBytes);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(payloadBytes) >> (8 * (7 - i)));
  return kMaxFrameHeaderBytes;
}

// With buffers of 10 and 300 bytes, n = 50 drops the first and leaves 260 bytes of the second.
// Empty buffers at the front go even when n is 0, so the loop in writeNow can end.
void WireStream::consume(std::span<boost::asio::const_buffer>& rest, size_t n) {
  while (!rest.empty() && n >= rest.front().size()) {
    n -= rest.front().size();
    rest = rest.subspan(1);
  }
  if (!rest.empty()) rest.front() += n;
}

bool WireStream::writeNow(std::span<boost::asio::const_buffer>& rest, boost::system::error_code& ec) {
  ec.clear();
  if (closeFrameWritten_) {
    ec = boost::asio::error::make_error_code(boost::asio::error::shut_down);
    return false;
  }
  // Bytes sent now could land inside the write in progress, so `rest` is left untouched.
  if (busy_) return rest.empty();
  while (!rest.empty()) {
    iovec parts[kMaxGatherBuffers];
    size_t count = std::min(rest.size(), std::size(parts));
    size_t offered = 0;
    for (size_t i = 0; i < count; ++i) {
      parts[i] = {const_cast<void*>(rest[i].data()), rest[i].size()};
      offered += rest[i].size();
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket leaves `ec` clear, which is how the caller tells it from a failure.
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
      return false;
    }
    consume(rest, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < offered) return false;  // the socket is full for now
  }
  return true;
}

size_t WireStream::receiveNow(iovec* parts, size_t count) {
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

bool WireStream::takePong(std::string& payload) {
  // Read-ahead bytes come before the socket's, so a pong there is not yet the front of the input.
  if (peeked_ != (0x80 | kPongFrame) || !readAhead_.empty() || closeFrameWritten_) return false;
  // A client's pong: FIN and opcode, the mask bit and a length of at most 125, the mask, the
  // payload. Anything else (unmasked, too long) is the WebSocket's to refuse.
  uint8_t frame[2 + 4 + 125];
  ssize_t n = ::recv(socket_.native_handle(), frame, sizeof frame, MSG_PEEK | MSG_DONTWAIT);
  if (n < 2 || !(frame[1] & 0x80) || (frame[1] & 0x7f) > 125) return false;
  size_t length = frame[1] & 0x7f;
  size_t total = 2 + 4 + length;
  if (static_cast<size_t>(n) < total) return false;
  // The bytes are there: this read takes exactly them, and nothing of what follows.
  if (::recv(socket_.native_handle(), frame, total, MSG_DONTWAIT) != static_cast<ssize_t>(total)) {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);  // the stream lost its place
    return false;
  }
  payload.resize(length);
  // The four mask bytes start at frame[2] and repeat: payload byte 5 is XORed with frame[3].
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(frame[6 + i] ^ frame[2 + i % 4]);
  return true;
}

void teardown(boost::beast::role_type role, WireStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace halyx::platform
