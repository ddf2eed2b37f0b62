#include "platform/wire_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

namespace halyx::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A server stream over loopback TCP with a plain client socket on the other end, and a reader
// hook that counts how often what it holds back is let go.
class WireStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    stream.emplace(acceptor.accept());
    stream->beforeSocketRead([](void* self) { ++static_cast<WireStreamTest*>(self)->releases; },
                             [](const void* self) { return static_cast<const WireStreamTest*>(self)->holding; }, this);
  }

  // A masked text frame of `text` (under 126 bytes), as a client sends it.
  static std::string clientFrame(const std::string& text) {
    const uint8_t mask[4] = {1, 2, 3, 4};
    std::string f{char(0x81), char(0x80 | text.size()), char(mask[0]), char(mask[1]), char(mask[2]), char(mask[3])};
    for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return f;
  }

  // Reads once, up to `bytes`, and runs the loop until the read completes.
  std::string readOnce(size_t bytes) {
    std::string buf(bytes, '\0');
    size_t got = 0;
    boost::system::error_code error;
    stream->async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      error = ec;
      got = n;
    });
    ioc.restart();
    ioc.run();
    EXPECT_FALSE(error) << error.message();
    return buf.substr(0, got);
  }

  asio::io_context ioc;
  tcp::socket client{ioc};
  std::optional<WireStream> stream;
  int releases = 0;
  bool holding = false;
};

// Input already in the socket is read at once while the reader holds replies back, a few reads in
// a row at most; without anything held, each read lets go first, as before.
TEST_F(WireStreamTest, ReadsWhileHoldingTakeWaitingInputBeforeLettingGo) {
  const int frames = 10;
  const std::string frame = clientFrame("ab");  // 8 bytes: one read each
  struct Case {
    bool holding;
    std::vector<int> releasesAfterEachRead;
  } cases[] = {
      {false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // Four reads taken at once, then the fifth lets go and waits for the socket as usual.
      {true, {0, 0, 0, 0, 1, 1, 1, 1, 1, 2}},
  };
  static_assert(WireStream::kReadsWhileHolding == 4, "the table above counts four reads in a row");
  for (const auto& c : cases) {
    holding = c.holding;
    releases = 0;
    std::string sent;
    for (int i = 0; i < frames; ++i) sent += frame;
    asio::write(client, asio::buffer(sent));
    std::string received;
    std::vector<int> seen;
    for (int i = 0; i < frames; ++i) {
      received += readOnce(frame.size());
      seen.push_back(releases);
    }
    EXPECT_EQ(received, sent) << "holding " << c.holding;  // every byte, in order
    EXPECT_EQ(seen, c.releasesAfterEachRead) << "holding " << c.holding;
  }
}

// With nothing waiting in the socket, a reader that holds replies lets them go and waits.
TEST_F(WireStreamTest, NothingWaitingLetsGoAtOnce) {
  holding = true;
  std::string buf(8, '\0');
  bool done = false;
  stream->async_read_some(asio::buffer(buf), [&](boost::system::error_code, size_t) { done = true; });
  EXPECT_EQ(releases, 1);
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(done);  // still waiting for the client
  asio::write(client, asio::buffer(clientFrame("ab")));
  ioc.run_one();
  EXPECT_TRUE(done);
}

// What the reader holds back goes out before a close frame, after which no data may follow; the
// stream's other writes (a pong) leave it held.
TEST_F(WireStreamTest, CloseFrameLetsHeldRepliesGoFirst) {
  holding = true;
  const uint8_t pong[] = {0x8A, 0x00};
  const uint8_t close[] = {0x88, 0x02, 0x03, 0xE8};
  stream->async_write_some(asio::buffer(pong), [](boost::system::error_code, size_t) {});
  EXPECT_EQ(releases, 0);
  ioc.restart();
  ioc.run();
  stream->async_write_some(asio::buffer(close), [](boost::system::error_code, size_t) {});
  EXPECT_EQ(releases, 1);
  ioc.restart();
  ioc.run();
}

}  // namespace
}  // namespace halyx::platform
