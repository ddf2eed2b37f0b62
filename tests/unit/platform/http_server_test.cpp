#include "platform/http/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/http_context.hpp"
#include "support/http_client.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"

namespace halyx::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A listener with short time limits on a free port, served by one background thread.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.routes.handle("/echo/{word}", [](HttpContext& ctx) -> asio::awaitable<void> {
      ctx.replyText(bhttp::status::ok, std::string(ctx.pathValue("word")) + " " + ctx.request.body());
      co_return;
    }));
    ASSERT_TRUE(server.routes.handle("/boom", [](HttpContext&) -> asio::awaitable<void> {
      throw std::runtime_error("handler failed");
      co_return;
    }));
    ASSERT_TRUE(server.start(ServerLimits{.headerTimeout = 1s, .idleTimeout = 2s}));
    port = server.port();
  }

  testing::LocalHttpServer server;
  int port = 0;
};

TEST_F(HttpServerTest, ServesHandlersAndRefusesWhatItCannotRoute) {
  std::string res = testing::httpRequest(port, "POST", "/echo/hi%21", "body");
  EXPECT_EQ(testing::statusOf(res), 200);
  EXPECT_THAT(res, ::testing::HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(res, ::testing::HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_EQ(testing::bodyOf(res), "hi! body\n");

  std::string head = testing::httpRequest(port, "HEAD", "/echo/x");
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Length: 3\r\n"));
  EXPECT_EQ(testing::bodyOf(head), "");

  EXPECT_EQ(testing::bodyOf(testing::httpRequest(port, "GET", "/missing")), "404 page not found\n");
  EXPECT_EQ(testing::statusOf(testing::httpRequest(port, "GET", "/boom")), 500);
  EXPECT_EQ(testing::statusOf(testing::httpRequest(port, "GET", "/echo/again")), 200);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string two = "GET /echo/a HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string res = testing::rawExchange(port, two);
  EXPECT_THAT(res, ::testing::HasSubstr("\r\n\r\na \n"));
  EXPECT_THAT(res, ::testing::HasSubstr("\r\n\r\nb \n"));
}

TEST_F(HttpServerTest, SlowHeadersAndIdleConnectionsAreCutOff) {
  // Headers that never finish: the connection is closed after the header time limit.
  auto start = std::chrono::steady_clock::now();
  std::string res = testing::rawExchange(port, "GET /echo/x HTTP/1.1\r\nHost: x\r\n", 10s);
  EXPECT_EQ(res, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);

  // A keep-alive connection that sends nothing more is closed after the idle limit.
  start = std::chrono::steady_clock::now();
  res = testing::rawExchange(port, "GET /echo/x HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  EXPECT_EQ(testing::statusOf(res), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

}  // namespace
}  // namespace halyx::http
