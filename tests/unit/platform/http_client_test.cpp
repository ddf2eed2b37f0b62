#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include "platform/http/http_context.hpp"
#include "support/local_http_server.hpp"

namespace halyx::httpclient {
namespace {

namespace asio = boost::asio;

TEST(HttpClient, StatusTextKeepsOrSuppliesTheReasonPhrase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"401 Unauthorized", "401 Unauthorized"},
      {"401", "401 Unauthorized"},  // HTTP/2 sends none
      {"429 ", "429 Too Many Requests"},
      {"503 Busy Right Now", "503 Busy Right Now"},
      {"299", "299"},  // no standard phrase
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.in), c.out) << c.in;
}

// /hop/N redirects to /hop/N-1; /hop/0 answers "arrived".
class Redirects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.routes.handle("/hop/{n}", [](http::HttpContext& ctx) -> asio::awaitable<void> {
      int n = std::stoi(std::string(ctx.pathValue("n")));
      if (n == 0) {
        ctx.replyText(http::bhttp::status::ok, "arrived");
      } else {
        ctx.response.result(http::bhttp::status::found);
        ctx.response.set(http::bhttp::field::location, "/hop/" + std::to_string(n - 1));
      }
      co_return;
    }));
    ASSERT_TRUE(server.start());
  }
  std::string url(int hops) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/hop/" + std::to_string(hops);
  }

  testing::LocalHttpServer server;
};

TEST_F(Redirects, GetFollowsUpToTen) {
  auto ten = get(url(10), std::chrono::seconds(5));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived\n");
  EXPECT_FALSE(get(url(11), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace halyx::httpclient
