/*
 * Drives the HTTP client against a local server whose handlers can hold a request open. The tests
 * begin calls through a helper that turns the completion callback into a future, or await one in a
 * coroutine, then check the result or the error text. The handlers poll shared flags: released
 * lets /held answer, and ending lets handlers that still wait return at teardown.
 */
#include "platform/async_http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/http_context.hpp"
#include "support/local_http_server.hpp"

namespace halyx::httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// /big/N answers N bytes; /held answers "done" once released; /silent never answers.
class AsyncHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.routes.handle("/big/{n}", [](http::HttpContext& ctx) -> asio::awaitable<void> {
      ctx.response.result(http::bhttp::status::ok);
      ctx.response.body() = std::string(std::stoul(std::string(ctx.pathValue("n"))), 'b');
      co_return;
    }));
    ASSERT_TRUE(server.routes.handle("/held", [this](http::HttpContext& ctx) -> asio::awaitable<void> {
      // Counted before the wait, so held is the number of requests that have arrived, not of those
      // answered.
      ++held;
      while (!released && !ending) co_await pause();
      ctx.replyText(http::bhttp::status::ok, "done");
    }));
    ASSERT_TRUE(server.routes.handle("/silent", [this](http::HttpContext&) -> asio::awaitable<void> {
      while (!ending) co_await pause();
    }));
    ASSERT_TRUE(server.start());
  }
  void TearDown() override {
    // Must come before stop(): /silent has no other way out of its loop.
    ending = true;
    server.stop();
  }
  static asio::awaitable<void> pause() {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    // as_tuple hands back a cancelled wait as an error code instead of throwing it into the
    // handler.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ExchangeRequest request(const std::string& path, std::chrono::milliseconds timeout = 10s) const {
    return {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(server.port()) + path, .timeout = timeout};
  }
  // Starts the exchange and returns a future of its outcome.
  std::future<Result<ExchangeResponse>> begin(AsyncHttpClient& client, ExchangeRequest req) {
    // Shared because begin() returns before the callback has to run; the callback's own pointer
    // keeps the promise alive until then.
    auto done = std::make_shared<std::promise<Result<ExchangeResponse>>>();
    auto f = done->get_future();
    client.start(std::move(req), [done](Result<ExchangeResponse> r) { done->set_value(std::move(r)); });
    return f;
  }

  testing::LocalHttpServer server;
  std::atomic<int> held{0};
  std::atomic<bool> released{false}, ending{false};
};

TEST_F(AsyncHttpClientTest, ManyCallsWaitAtOnceOnOneThreadAndAllComeBack) {
  AsyncHttpClient client;
  constexpr int kCalls = 300;
  std::vector<std::future<Result<ExchangeResponse>>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(begin(client, request("/held")));
  // Waits at most 400 times 10 ms, 4 s in all, which stays below the 10 s timeout of the requests
  // being held.
  for (int i = 0; i < 400 && held < kCalls; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held, kCalls);  // every call reached the server while the others waited
  released = true;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "done\n");
  }
}

TEST_F(AsyncHttpClientTest, BodiesOfAnySizeArriveWhole) {
  // Large bodies arrive over many reads: none may stall waiting for readiness that came earlier.
  AsyncHttpClient client;
  for (size_t size : {0ul, 1ul, 70'000ul, 3ul << 20}) {
    auto r = begin(client, request("/big/" + std::to_string(size))).get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), size);
  }
}

TEST_F(AsyncHttpClientTest, LimitsAndEndingsHaveTheirTexts) {
  // At most two calls may be in flight. The calls before the last group are waited for with get(),
  // so they no longer count against that.
  AsyncHttpClient small(2);
  const std::string prefix = "Get \"http://127.0.0.1:" + std::to_string(server.port());
  auto tooLong = request("/big/2000");
  tooLong.maxResponseBytes = 1000;
  auto r = begin(small, tooLong).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), prefix + "/big/2000\": response body larger than 1000 bytes");

  // The expected text below ends the URL at /silent: the query string is not repeated in the
  // error.
  auto late = begin(small, request("/silent?secret=1", 300ms)).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            prefix + "/silent\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // Two calls wait; a third is refused at once; abandoning ends the two.
  auto first = begin(small, request("/silent"));
  auto second = begin(small, request("/silent"));
  auto third = begin(small, request("/silent")).get();
  ASSERT_FALSE(third);
  EXPECT_THAT(third.error().message(), HasSubstr("too many outside calls in flight"));
  small.abandon();
  for (auto* f : {&first, &second}) {
    auto ended = f->get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), prefix + "/silent\": context canceled");
  }
}

TEST_F(AsyncHttpClientTest, AnAwaitingCoroutineResumesOnItsOwnExecutor) {
  AsyncHttpClient client;
  asio::io_context ioc;
  std::optional<Result<ExchangeResponse>> got;
  bool onItsThread = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        got = co_await client.exchange(request("/big/10"));
        // Read straight after the co_await, so it tells which thread resumed the coroutine: false
        // if the client had resumed it on a thread of its own.
        onItsThread = ioc.get_executor().running_in_this_thread();
      },
      [](std::exception_ptr e) {
        // Rethrowing makes the exception leave ioc.run(), so a failed coroutine fails the test
        // instead of being lost.
        if (e) std::rethrow_exception(e);
      });
  // Returns only once the coroutine has finished, so got and onItsThread are settled before the
  // checks.
  ioc.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body.size(), 10u);
  EXPECT_TRUE(onItsThread);
}

}  // namespace
}  // namespace halyx::httpclient
