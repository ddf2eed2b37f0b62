#include "hub/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace halyx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A server-side connection whose client reads everything, never reads, or reads while it pings
// the server every millisecond.
enum class Client { Silent, Reads, ReadsAndPings };

class ConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Connection> open(Client mode, QueueLimits limits) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    client = std::thread([this, port, mode] {
      asio::io_context cioc;
      websocket::stream<tcp::socket> ws(cioc);
      ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      ws.handshake("127.0.0.1", "/");
      if (mode != Client::Silent) {
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::pong) pongs += 1;
        });
        asio::co_spawn(cioc, readAll(ws), asio::detached);
        if (mode == Client::ReadsAndPings) asio::co_spawn(cioc, pingOften(ws), asio::detached);
        cioc.run();
      }
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    tcp::socket socket(asio::make_strand(ioc));
    acceptor.accept(socket);
    WebSocket ws(beast::tcp_stream(std::move(socket)));
    ws.accept();
    auto c = std::make_shared<Connection>(std::move(ws), "agent_0000000000000001", ParticipantKind::Agent, limits);
    runner = std::thread([this] { ioc.run(); });
    conn = c;
    return c;
  }
  // Message i is 1000 + i * step bytes: count only those that come whole and in order. A frame
  // torn by a pong written into its middle ends the read with a protocol error.
  asio::awaitable<void> readAll(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (buf.size() == static_cast<size_t>(1000 + received * step)) received += 1;
      buf.clear();
    }
    readsEnded = true;
  }
  asio::awaitable<void> pingOften(websocket::stream<tcp::socket>& ws) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!readsEnded) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }
  // What the hub does for every connection: read, which also answers the client's pings.
  void serverReads(const std::shared_ptr<Connection>& c) {
    asio::co_spawn(
        c->ws().get_executor(),
        [c]() -> asio::awaitable<void> {
          beast::flat_buffer buf;
          for (;;) {
            auto [ec, n] = co_await c->ws().async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            buf.clear();
          }
        },
        asio::detached);
  }
  void TearDown() override {
    conn->close(1000, "");  // ends a reading client's read
    stop = true;
    if (client.joinable()) client.join();
    work.reset();
    ioc.stop();
    if (runner.joinable()) runner.join();
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::shared_ptr<Connection> conn;
  std::thread client, runner;
  std::atomic<bool> stop{false};
  std::atomic<int> received{0}, pongs{0};
  std::atomic<bool> readsEnded{false};
  int step = 1;
};

TEST_F(ConnectionTest, SlowConsumerIsClosedInsteadOfQueueingForever) {
  auto c = open(Client::Silent, QueueLimits{64, 1 << 20});
  auto chunk = std::make_shared<const std::string>(256 * 1024, 'x');
  int accepted = 0;
  auto start = std::chrono::steady_clock::now();
  Sent last = Sent::Queued;
  while (accepted < 1000 && (last = c->send(chunk)) == Sent::Queued) ++accepted;
  // Sending never waits for the client: the refusal comes at once, after the kernel buffers and
  // the 1 MiB queue are full.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LT(accepted, 1000);
  EXPECT_EQ(last, Sent::SlowConsumer);
  EXPECT_TRUE(c->closing());
  EXPECT_EQ(c->send(std::string("later")), Sent::Closing);
}

TEST_F(ConnectionTest, MessagesArriveInOrderAndWhole) {
  auto c = open(Client::Reads, QueueLimits{});
  for (int i = 0; i < 500; ++i) ASSERT_EQ(c->send(std::string(1000 + i, 'a')), Sent::Queued);
  for (int i = 0; i < 500 && received < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received, 500);
}

// Sends made while a reader handles a burst wait for the reader to release them, unless a whole
// write's worth is waiting for one client.
TEST_F(ConnectionTest, BurstsHoldRepliesBackUntilReleased) {
  auto c = open(Client::Reads, QueueLimits{});
  {
    Connection::Burst burst(*c);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(c->send(std::string(1000 + i, 'a')), Sent::Queued);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(received, 0);
  c->releaseReplies();
  for (int i = 0; i < 500 && received < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received, 5);

  {
    Connection::Burst burst(*c);
    for (int i = 5; i < 17; ++i) ASSERT_EQ(c->send(std::string(1000 + i, 'a')), Sent::Queued);  // 12: a full write
  }
  for (int i = 0; i < 500 && received < 17; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received, 17);
  c->releaseReplies();  // drops the list's hold on the connection
}

// A reader's own reply and its close, both held back in its burst: letting them go writes the
// reply, then the close frame, which lets go what the reader holds once more from inside that.
TEST_F(ConnectionTest, HeldReplyThenCloseLeaveInOrder) {
  auto c = open(Client::Reads, QueueLimits{});
  std::promise<void> released;
  asio::dispatch(c->ws().get_executor(), [&] {
    {
      Connection::Burst burst(*c);
      EXPECT_EQ(c->send(std::string(1000, 'a')), Sent::Queued);
      c->close(1000, "");
    }
    c->releaseReplies();
    released.set_value();
  });
  released.get_future().wait();
  for (int i = 0; i < 500 && !readsEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(readsEnded);  // the close frame came
  EXPECT_EQ(received, 1);   // after the reply
}

// Pongs are written by the WebSocket on its own while the writer's batches of large frames go out
// in several partial writes: neither may cut into the other.
TEST_F(ConnectionTest, PongsNeverCutIntoMessages) {
  step = 997;  // 1 KB to 400 KB: writes the kernel takes in pieces
  auto c = open(Client::ReadsAndPings, QueueLimits{4096, size_t{512} << 20});  // ~80 MB in all
  serverReads(c);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(c->send(std::string(1000 + i * step, 'a')), Sent::Queued);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let pings in
  }
  for (int i = 0; i < 1000 && received < 400 && !readsEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received, 400);
  EXPECT_GT(pongs, 0);
}

}  // namespace
}  // namespace halyx
