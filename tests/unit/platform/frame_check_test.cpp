#include "platform/frame_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halyx::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// A masked client frame (mask 0: the payload reads as it is).
Bytes frame(uint8_t first, std::string_view payload) {
  Bytes f{first};
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(0x80 | payload.size()));
  } else {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  }
  f.insert(f.end(), 4, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
constexpr uint8_t kText = 0x81, kTextStart = 0x01, kLastPart = 0x80, kPing = 0x89, kPong = 0x8A;

Bytes cut(Bytes b, size_t dropped) {
  b.resize(b.size() - dropped);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What the reader relies on to wait for the socket only when the WebSocket holds nothing: the
// count of whole data messages, and whether the bytes so far end right after one. Each stream is
// fed whole, then again a byte at a time (as a slow client's bytes come); both must agree.
TEST(ClientFrameCheckTest, CountsMessagesAndKnowsWhenTheBytesEndWithOne) {
  std::string big(300, 'x');
  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t messages;
    bool atEnd;
  } cases[] = {
      {"nothing yet", {}, 0, true},
      {"one message", frame(kText, "hi"), 1, true},
      {"an empty message", frame(kText, ""), 1, true},
      {"a message with a 16-bit length", frame(kText, big), 1, true},
      {"two messages together", join({frame(kText, "a"), frame(kText, "b")}), 2, true},
      {"a message and the start of the next", join({frame(kText, "a"), Bytes{0x81}}), 1, false},
      {"a message cut in its payload", cut(frame(kText, "hello"), 2), 0, false},
      {"the first part of a fragmented message", frame(kTextStart, "par"), 0, false},
      {"a fragmented message", join({frame(kTextStart, "par"), frame(kLastPart, "ts")}), 1, true},
      {"a ping inside a fragmented message", join({frame(kTextStart, "a"), frame(kPing, "p"), frame(kLastPart, "b")}), 1, true},
      {"a pong after a message", join({frame(kText, "a"), frame(kPong, "1")}), 1, false},
      {"a message after a pong", join({frame(kPong, "1"), frame(kText, "a")}), 1, true},
  };
  for (const auto& c : cases) {
    ClientFrameCheck whole;
    EXPECT_FALSE(whole.feed(c.bytes));
    EXPECT_EQ(whole.messagesEnded(), c.messages) << c.what;
    EXPECT_EQ(whole.atMessageEnd(), c.atEnd) << c.what;
    ClientFrameCheck bytewise;
    for (uint8_t b : c.bytes) EXPECT_FALSE(bytewise.feed(std::span<const uint8_t>(&b, 1)));
    EXPECT_EQ(bytewise.messagesEnded(), c.messages) << c.what << ", a byte at a time";
    EXPECT_EQ(bytewise.atMessageEnd(), c.atEnd) << c.what << ", a byte at a time";
  }
}

// After a close frame nothing more is read: the bytes never end with a message again.
TEST(ClientFrameCheckTest, BytesAfterACloseFrameNeverEndWithAMessage) {
  ClientFrameCheck check;
  Bytes close = frame(0x88, std::string("\x03\xe8", 2));
  EXPECT_FALSE(check.feed(join({frame(kText, "a"), close})));
  EXPECT_FALSE(check.atMessageEnd());
  Bytes more = frame(kText, "b");
  EXPECT_FALSE(check.feed(more));
  EXPECT_FALSE(check.atMessageEnd());
  EXPECT_EQ(check.messagesEnded(), 1u);
}

}  // namespace
}  // namespace halyx::platform
