/*
 * Builds WebSocket frames byte by byte and exchanges them with the server over a plain TCP socket.
 * The constructor sends the upgrade request; bytes read past the response head go to buffer_, from
 * which next() cuts frames, calling readSome() while it holds too little. closeCode() loops over
 * next(), so the frames it skips are gone for later calls. Nothing is answered automatically: a
 * test that wants a pong or a close reply sent must send it itself.
 */
#include "support/raw_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/http_client.hpp"

namespace halyx::testing {

using namespace std::chrono_literals;

// The length form follows the announced value, not the payload: 300 gives 126, 0x01, 0x2c even for
// a two-byte payload. Opcode 1 with "hi" and the defaults gives 0x81, 0x82, the four key bytes,
// then 0x5f, 0x33.
std::string frame(int opcode, const std::string& payload, bool fin, bool masked, int rsv, std::optional<uint64_t> length) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  uint64_t n = length.value_or(payload.size());
  char mask = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f += static_cast<char>(mask | n);
  } else if (n < 65536) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  const char key[4] = {0x37, 0x5a, 0x11, 0x6c};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}
std::string closePayload(int code, const std::string& reason) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

RawSocket::RawSocket(int port, const std::string& target) {
  fd_ = connectTo(port);
  if (fd_ < 0) return;
  send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos)
    if (!readSome(head, 5s)) return;
  upgraded_ = head.starts_with("HTTP/1.1 101");
  // The server may send its first frames together with the 101 response; without this rest they
  // would be lost.
  buffer_ = head.substr(head.find("\r\n\r\n") + 4);
}

RawSocket::~RawSocket() { ::close(fd_); }

bool RawSocket::send(const std::string& bytes) {
  // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
  // end the test program.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<RawSocket::Frame> RawSocket::next(std::chrono::milliseconds timeout) {
  for (;;) {
    if (buffer_.size() >= 2) {
      auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer_[i]); };
      uint64_t len = byte(1) & 0x7f;
      size_t at = 2;
      // 126 and 127 announce a longer length field. While that field is incomplete, `at` stays 2,
      // which the check below takes as a sign to read more.
      if (len == 126 && buffer_.size() >= 4) len = (uint64_t{byte(2)} << 8) | byte(3), at = 4;
      else if (len == 127 && buffer_.size() >= 10) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + i);
        at = 10;
      }
      if ((byte(1) & 0x7f) < 126 || at > 2) {
        if (buffer_.size() >= at + len) {
          Frame f{byte(0) & 0x0f, buffer_.substr(at, len)};
          buffer_.erase(0, at + len);
          return f;
        }
      }
    }
    if (!readSome(buffer_, timeout)) return std::nullopt;
  }
}

std::optional<int> RawSocket::closeCode() {
  while (auto f = next()) {
    if (f->opcode != 0x8) continue;
    if (f->payload.size() < 2) return 1005;
    return (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
  }
  return std::nullopt;
}

bool RawSocket::readSome(std::string& into, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

bool closedByServer(int fd, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Clamped to 0, since poll takes a negative timeout as no limit.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0) {
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    } else if (left.count() <= 0) {
      return false;
    }
  }
}

}  // namespace halyx::testing
