// WebSocket frames as RFC 6455 defines them, sent over a raw TCP socket: every malformed frame is
// answered with the close code the RFC asks for, the server never falls over, and a probe client
// is served normally after each case. Messages just under, at and over the size limit, whole
// and in 100 fragments, and a ping in the middle of a fragmented message.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <thread>

#include "support/http_client.hpp"
#include "support/agent_server.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;

// Checks the server's frame handling from both ends: hand-built bytes go in through a RawSocket,
// and ordinary clients watch what comes out. Each raw connection is upgraded and joins "lobby"
// before it sends the frames under test. The close code is read from the raw socket itself, while
// delivery is judged by a second client in the channel. Where a test has such a receiver, it joins
// first, so that it sees the raw client arrive.
class FrameConformanceTest : public AgentServerTest {
 protected:
  // A probe client joins, and a message it sends comes back to a second one: the server serves.
  void expectServing(const std::string& after) {
    auto a = joinedClient(port, "/ws?api_key=key-b", "probe");
    auto b = joinedClient(port, "/ws?api_key=key-a", "probe");
    // Ends only this helper when it fails; the calling test carries on with its next case.
    ASSERT_TRUE(a && b) << "after " << after;
    a->send(R"({"channel":"probe","session_id":"probe-s","payload":{"type":"chat","data":{"content":"probe"}}})");
    EXPECT_TRUE(b->receiveContaining(R"("content":"probe")")) << "after " << after;
  }
  // A chat message for the channel "lobby" of exactly `bytes` bytes.
  static std::string chatOfSize(size_t bytes, const std::string& marker) {
    std::string head = R"({"channel":"lobby","session_id":"s","payload":{"type":"chat","data":{"content":")" + marker;
    std::string tail = R"("}}})";
    // `bytes` must be at least the length of head and tail, or the unsigned subtraction wraps
    // round to a huge count. For 200 bytes and the marker "pinged", head takes 86 and tail 4,
    // leaving 110 of padding. An 'x' needs no escaping, so each adds exactly one byte.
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
  // 1002 stands for a protocol error and 1007 for text that is not valid UTF-8. Some cases sit
  // right at an edge: a control frame may carry 125 bytes, so the ping has 126, and "\x03" is only
  // the first half of a two-byte close code. In the split UTF-8 case 0xCE opens a two-byte
  // character that 0xFF in the next fragment cannot complete, so the check has to carry over from
  // one fragment to the next.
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
      // The pause makes it likely that the server reads each byte separately rather than several
      // at once.
      std::this_thread::sleep_for(2ms);
    }
    auto code = raw.closeCode();
    // If no close code came, the empty optional equals no number and the case fails.
    EXPECT_EQ(code, std::optional<int>(c.code)) << c.name;
    expectServing(c.name);
    passed += code == c.code;
  }
  std::cout << "malformed frames: " << passed << " of " << cases.size() << " closed with the RFC's code\n";
}

TEST_F(FrameConformanceTest, MessagesAroundTheSizeLimitWholeAndInAHundredFragments) {
  auto receiver = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(receiver);
  // The limit is 32768 bytes and counts as allowed, so only the last size must be refused.
  for (size_t bytes : {32767u, 32768u, 32769u}) {
    for (bool fragmented : {false, true}) {
      std::string name = std::to_string(bytes) + (fragmented ? " bytes in 100 fragments" : " bytes whole");
      RawSocket raw(port);
      ASSERT_TRUE(raw.upgraded()) << name;
      raw.send(frame(0x1, R"({"type":"join","channel":"lobby"})"));
      // Waits until this round's raw client is in the channel, so that its message is not sent too
      // early.
      ASSERT_TRUE(receiver->receiveContaining("user_joined")) << name;
      // Differs in every round, as in "m32767w" and "m32767f", so a message from an earlier round
      // cannot pass for this one.
      std::string marker = "m" + std::to_string(bytes) + (fragmented ? "f" : "w");
      std::string text = chatOfSize(bytes, marker);
      if (!fragmented) {
        raw.send(frame(0x1, text));
      } else {
        // Rounds up to reach exactly 100 fragments: 32767 / 100 + 1 is 328, so 99 fragments carry
        // 32472 bytes and the last one 295.
        size_t piece = text.size() / 100 + 1;
        std::string frames;
        // Only the first fragment names the text opcode; the rest are continuations, and the final
        // flag is set on the one that reaches the end.
        for (size_t at = 0, i = 0; at < text.size(); at += piece, ++i)
          frames += frame(i == 0 ? 0x1 : 0x0, text.substr(at, piece), at + piece >= text.size());
        raw.send(frames);
      }
      if (bytes <= 32768) {
        EXPECT_TRUE(receiver->receiveContaining(marker)) << name;
      } else {
        // 1009 means the message is too big. In the fragmented round no single frame comes near
        // the limit, so the server has to count the sum.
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
  // One write carries all three frames: the first 100 bytes without the final flag, the ping, and
  // the remaining 100 bytes as the closing continuation.
  raw.send(frame(0x1, text.substr(0, 100), false) + frame(0x9, "are you there") + frame(0x0, text.substr(100)));
  std::optional<RawSocket::Frame> pong;
  // Passes over other frames, such as those the join may bring; if the frames run out, `pong`
  // stays empty and the assertion below fails.
  while (auto f = raw.next())
    if (f->opcode == 0xA) {
      pong = f;
      break;
    }
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "are you there");
  // The marker lies in the first half, but the JSON is complete only with the second, so delivery
  // shows that the two were joined.
  EXPECT_TRUE(receiver->receiveContaining("pinged"));
}

}  // namespace
}  // namespace halyx::testing
