// WebSocket frames as RFC 6455 defines them, sent over a raw TCP socket: every malformed frame is
// answered with the close code the RFC asks for, the server never falls over, and a probe client
// is served normally after each case. Messages just under, at and over the size limit, whole
// and in 100 fragments, and a ping in the middle of a fragmented message.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <thread>

#include "support/http_client.hpp"
#include "support/agent_server.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;

// One frame from the client: opcode, payload, FIN, mask and the reserved bits as given; the
// length in the shortest form unless `length` names another value to announce.
std::string frame(int opcode, const std::string& payload, bool fin = true, bool masked = true, int rsv = 0,
                  std::optional<uint64_t> length = std::nullopt) {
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
std::string closePayload(int code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// A client speaking raw frames on its own socket, upgraded as agent key-a.
class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = connectTo(port);
    if (fd_ < 0) return;
    send("GET /ws?api_key=key-a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos)
      if (!readSome(head, 5s)) return;
    upgraded_ = head.starts_with("HTTP/1.1 101");
    buffer_ = head.substr(head.find("\r\n\r\n") + 4);
  }
  ~RawSocket() { ::close(fd_); }
  bool upgraded() const { return upgraded_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  struct Frame {
    int opcode;
    std::string payload;
  };
  // The next whole frame from the server, or none when the connection ends or stays silent.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      if (buffer_.size() >= 2) {
        auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer_[i]); };
        uint64_t len = byte(1) & 0x7f;
        size_t at = 2;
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
  // The close code the server sent (1005 for a close frame without one), skipping other frames;
  // none when no close frame came.
  std::optional<int> closeCode() {
    while (auto f = next()) {
      if (f->opcode != 0x8) continue;
      if (f->payload.size() < 2) return 1005;
      return (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
    }
    return std::nullopt;
  }

 private:
  bool readSome(std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool upgraded_ = false;
  std::string buffer_;
};

class FrameConformanceTest : public AgentServerTest {
 protected:
  // A probe client joins, and a message it sends comes back to a second one: the server serves.
  void expectServing(const std::string& after) {
    auto a = joinedClient(port, "/ws?api_key=key-b", "probe");
    auto b = joinedClient(port, "/ws?api_key=key-a", "probe");
    ASSERT_TRUE(a && b) << "after " << after;
    a->send(R"({"channel":"probe","session_id":"s","payload":{"type":"chat","data":{"content":"probe"}}})");
    EXPECT_TRUE(b->receiveContaining(R"("content":"probe")")) << "after " << after;
  }
  // A chat message for the channel "lobby" of exactly `bytes` bytes.
  static std::string chatOfSize(size_t bytes, const std::string& marker) {
    std::string head = R"({"channel":"lobby","session_id":"s","payload":{"type":"chat","data":{"content":")" + marker;
    std::string tail = R"("}}})";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  }
};

TEST_F(FrameConformanceTest, MalformedFramesAreClosedWithTheCodeTheRfcAsksFor) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    bool byteByByte = false;  // each byte its own write, so the server reads the frame in pieces
  };
  const std::string join = frame(0x1, R"({"type":"join","channel":"lobby"})");
  std::vector<Case> cases = {
      {"a reserved bit set", frame(0x1, "{}", true, true, 0x4), 1002},
      {"all reserved bits set", frame(0x1, "{}", true, true, 0x7), 1002},
      {"an unknown data opcode", frame(0x3, "{}"), 1002},
      {"an unknown control opcode", frame(0xB, ""), 1002},
      {"a ping of 126 bytes", frame(0x9, std::string(126, 'p')), 1002},
      {"a fragmented ping", frame(0x9, "p", false), 1002},
      {"a continuation without a start", frame(0x0, "{}"), 1002},
      {"an unmasked client frame", frame(0x1, "{}", true, false), 1002},
      {"invalid UTF-8 in a whole text", frame(0x1, "\"\xff\""), 1007},
      {"invalid UTF-8 split across fragments", frame(0x1, "\"a\xce", false) + frame(0x0, "\xff\"", true), 1007},
      {"a close code below 1000", frame(0x8, closePayload(999)), 1002},
      {"the close code 1005, never sent", frame(0x8, closePayload(1005)), 1002},
      {"the close code 1006, never sent", frame(0x8, closePayload(1006)), 1002},
      {"a close code of 5000", frame(0x8, closePayload(5000)), 1002},
      {"a close payload of one byte", frame(0x8, "\x03"), 1002},
      {"a close reason that is not UTF-8", frame(0x8, closePayload(1000, "\xff")), 1007},
      {"a length with its top bit set", frame(0x1, "", true, true, 0, uint64_t{1} << 63), 1002},
      {"a close code of 6000, byte by byte", frame(0x8, closePayload(6000, "bye")), 1002, true},
      {"a bad close reason, byte by byte", frame(0x8, closePayload(1000, "a\xc0\x80")), 1007, true},
      {"a new text inside a fragmented one", frame(0x1, "{", false) + frame(0x1, "}"), 1002},
  };
  int passed = 0;
  for (const auto& c : cases) {
    RawSocket raw(port);
    ASSERT_TRUE(raw.upgraded()) << c.name;
    raw.send(join);
    if (!c.byteByByte) raw.send(c.bytes);
    for (size_t i = 0; c.byteByByte && i < c.bytes.size(); ++i) {
      raw.send(c.bytes.substr(i, 1));
      std::this_thread::sleep_for(2ms);
    }
    auto code = raw.closeCode();
    EXPECT_EQ(code, std::optional<int>(c.code)) << c.name;
    expectServing(c.name);
    passed += code == c.code;
  }
  std::cout << "malformed frames: " << passed << " of " << cases.size() << " closed with the RFC's code\n";
}

TEST_F(FrameConformanceTest, MessagesAroundTheSizeLimitWholeAndInAHundredFragments) {
  auto receiver = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(receiver);
  for (size_t bytes : {32767u, 32768u, 32769u}) {
    for (bool fragmented : {false, true}) {
      std::string name = std::to_string(bytes) + (fragmented ? " bytes in 100 fragments" : " bytes whole");
      RawSocket raw(port);
      ASSERT_TRUE(raw.upgraded()) << name;
      raw.send(frame(0x1, R"({"type":"join","channel":"lobby"})"));
      ASSERT_TRUE(receiver->receiveContaining("user_joined")) << name;
      std::string marker = "m" + std::to_string(bytes) + (fragmented ? "f" : "w");
      std::string text = chatOfSize(bytes, marker);
      if (!fragmented) {
        raw.send(frame(0x1, text));
      } else {
        size_t piece = text.size() / 100 + 1;
        std::string frames;
        for (size_t at = 0, i = 0; at < text.size(); at += piece, ++i)
          frames += frame(i == 0 ? 0x1 : 0x0, text.substr(at, piece), at + piece >= text.size());
        raw.send(frames);
      }
      if (bytes <= 32768) {
        EXPECT_TRUE(receiver->receiveContaining(marker)) << name;
      } else {
        EXPECT_EQ(raw.closeCode(), std::optional<int>(1009)) << name;
        EXPECT_FALSE(receiver->receiveContaining(marker, 300ms)) << name;
      }
    }
  }
  expectServing("the size limit");
}

TEST_F(FrameConformanceTest, APingInTheMiddleOfAFragmentedMessageIsAnsweredAndTheMessageKept) {
  auto receiver = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(receiver);
  RawSocket raw(port);
  ASSERT_TRUE(raw.upgraded());
  raw.send(frame(0x1, R"({"type":"join","channel":"lobby"})"));
  ASSERT_TRUE(receiver->receiveContaining("user_joined"));
  std::string text = chatOfSize(200, "pinged");
  raw.send(frame(0x1, text.substr(0, 100), false) + frame(0x9, "are you there") + frame(0x0, text.substr(100)));
  std::optional<RawSocket::Frame> pong;
  while (auto f = raw.next())
    if (f->opcode == 0xA) {
      pong = f;
      break;
    }
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "are you there");
  EXPECT_TRUE(receiver->receiveContaining("pinged"));
}

}  // namespace
}  // namespace halyx::testing
