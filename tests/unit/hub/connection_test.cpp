#include "connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <thread>

namespace halyx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A server-side connection whose client either reads everything or never reads.
class ConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Connection> open(bool clientReads, QueueLimits limits) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    client = std::thread([this, port, clientReads] {
      asio::io_context cioc;
      websocket::stream<tcp::socket> ws(cioc);
      ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      ws.handshake("127.0.0.1", "/");
      beast::flat_buffer buf;
      boost::system::error_code ec;
      while (clientReads && !ec) {
        ws.read(buf, ec);
        // Message i is 1000 + i bytes: count only those that come whole and in order.
        if (!ec && buf.size() == static_cast<size_t>(1000 + received)) received += 1;
        buf.clear();
      }
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    tcp::socket socket(asio::make_strand(ioc));
    acceptor.accept(socket);
    WebSocket ws(beast::tcp_stream(std::move(socket)));
    ws.accept();
    auto c = std::make_shared<Connection>(std::move(ws), "agent_0000000000000001", "agent", "", limits);
    runner = std::thread([this] { ioc.run(); });
    conn = c;
    return c;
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
  std::atomic<int> received{0};
};

TEST_F(ConnectionTest, SlowConsumerIsClosedInsteadOfQueueingForever) {
  auto c = open(false, QueueLimits{64, 1 << 20});
  auto chunk = std::make_shared<const std::string>(256 * 1024, 'x');
  int accepted = 0;
  auto start = std::chrono::steady_clock::now();
  while (accepted < 1000 && c->send(chunk)) ++accepted;
  // Sending never waits for the client: the refusal comes at once, after the kernel buffers and
  // the 1 MiB queue are full.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LT(accepted, 1000);
  EXPECT_TRUE(c->closing());
  EXPECT_FALSE(c->send(std::string("later")));
}

TEST_F(ConnectionTest, MessagesArriveInOrderAndWhole) {
  auto c = open(true, QueueLimits{});
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(c->send(std::string(1000 + i, 'a')));
  for (int i = 0; i < 500 && received < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received, 500);
}

}  // namespace
}  // namespace halyx
