// The real server in front of a user service this test plays, which can hold sign-ins and
// token checks, refuse tokens, fail or hang up: nothing else waits behind a slow service, checks
// of one token share one call and reuse its success for a while, and an outage is no sign-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "platform/http/http_context.hpp"
#include "support/http_client.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Token forms the service knows: "good-N" is user N; "slow-N" is user N once released; "fail"
// gets status 500; "drop" gets the connection closed unanswered; anything else, or a revoked
// token, is refused with code 401. Every sign-in is held until the test ends.
class UserServiceDouble {
 public:
  UserServiceDouble() {
    (void)server.routes.handle("/api/um/token/verify", [this](http::HttpContext& ctx) -> asio::awaitable<void> {
      std::string t = ctx.query("t");
      {
        std::lock_guard lk(m_);
        ++calls_[t];
      }
      while (t.starts_with("slow-") && !released_ && !ending_) co_await pause();
      if (t == "fail") {
        ctx.replyText(http::bhttp::status::internal_server_error, "oops");
      } else if (t == "drop") {
        ctx.detach();
      } else if (auto user = userOf(t); user.empty() || revoked(t)) {
        ctx.replyJSON(http::bhttp::status::ok, R"({"code":401,"mesg":"invalid or expired token"})");
      } else {
        ctx.replyJSON(http::bhttp::status::ok,
                      R"({"code":200,"data":{"id":)" + user + R"(,"name":"User )" + user + R"(","login":"u","expire":0}})");
      }
    });
    (void)server.routes.handle("/api/um/", [this](http::HttpContext&) -> asio::awaitable<void> {
      ++held_;
      while (!ending_) co_await pause();
      --held_;
    });
  }
  ~UserServiceDouble() {
    ending_ = true;
    server.stop();
  }
  bool start() { return server.start(); }
  int port() const { return server.port(); }

  int calls(const std::string& token) {
    std::lock_guard lk(m_);
    return calls_[token];
  }
  int held() const { return held_; }
  void release() { released_ = true; }
  void revoke(const std::string& token) {
    std::lock_guard lk(m_);
    revoked_.insert(token);
  }
  void restore(const std::string& token) {
    std::lock_guard lk(m_);
    revoked_.erase(token);
  }

 private:
  static std::string userOf(const std::string& t) {
    for (std::string_view form : {"good-", "slow-"})
      if (t.starts_with(form)) return t.substr(form.size());
    return "";
  }
  bool revoked(const std::string& t) {
    std::lock_guard lk(m_);
    return revoked_.contains(t);
  }
  static asio::awaitable<void> pause() {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  LocalHttpServer server;
  std::mutex m_;
  std::map<std::string, int> calls_;
  std::set<std::string> revoked_;
  std::atomic<int> held_{0};
  std::atomic<bool> released_{false}, ending_{false};
};

class SlowUserServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ums.start()); }
  void TearDown() override {
    for (int fd : signIns) ::close(fd);
  }
  // The server, reusing a successful check for `cacheSeconds`.
  void startHub(int cacheSeconds = 10) {
    port = freePort();
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [agent-key]\ntoken_cache_seconds: " + std::to_string(cacheSeconds) + "\n");
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
  }
  // Sends a sign-in that the service holds, leaving its connection open.
  void holdSignIn() {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    std::string body = "realm=halyx&login=ann&password=pw";
    std::string req = "POST /api/um/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    signIns.push_back(fd);
  }
  // A GET answered within a bound far below the proxy's 30 s: an answer that waited behind the
  // held sign-ins would come only when they give up.
  HttpReply prompt(const std::string& target, const std::string& headers = "") {
    return parseReply(rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n", 20s));
  }
  static bj::value envelope(const HttpReply& r) { return r.body.empty() ? bj::value() : bj::parse(r.body); }

  UserServiceDouble ums;
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> hub;
  std::vector<int> signIns;
};

TEST_F(SlowUserServiceTest, SignInsWaitingOnTheServiceHoldUpNothingElse) {
  dir.write("data/uploads/report.pdf", std::string(256 << 10, 'r'));
  startHub();
  // More sign-ins than the server has threads for blocking work.
  constexpr int kHeld = 48;
  for (int i = 0; i < kHeld; ++i) holdSignIn();
  ASSERT_TRUE(waitUntil([&] { return ums.held() == kHeld; }, 10s)) << ums.held();

  EXPECT_EQ(prompt("/login.html").status, 200);
  HttpReply download = prompt("/api/files/report.pdf");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body.size(), 256u << 10);
  HttpReply sessions = prompt("/api/sessions", "Cookie: t=good-7\r\n");
  EXPECT_EQ(envelope(sessions).at("code"), 200);
  HttpReply page = prompt("/", "Cookie: t=good-7\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(R"(data-username="User 7")"));
  EXPECT_EQ(envelope(prompt("/api/history/%23user_7/none?api_key=agent-key")).at("code"), 200);
  std::string failure;
  auto human = WsClient::connect(port, "/ws", {"Cookie: t=good-7"}, &failure);
  ASSERT_TRUE(human) << failure;
  EXPECT_THAT(human->receive().value_or(""), HasSubstr(R"("participant_id":"user_7")"));
  // All of it while every sign-in was still waiting.
  EXPECT_EQ(ums.held(), kHeld);
}

TEST_F(SlowUserServiceTest, ConcurrentChecksOfOneTokenShareOneCall) {
  startHub();
  constexpr int kChecks = 12;
  std::vector<HttpReply> replies(kChecks);
  std::vector<std::thread> clients;
  for (int i = 0; i < kChecks; ++i)
    clients.emplace_back([&, i] {
      // The pages, the API and the upgrade all check the same way.
      replies[i] = i % 3 == 0 ? prompt("/", "Cookie: t=slow-3\r\n") : prompt("/api/sessions", "Cookie: t=slow-3\r\n");
    });
  ASSERT_TRUE(waitUntil([&] { return ums.calls("slow-3") >= 1; }, 10s));
  // Gives the other requests time to arrive while the first check is held: each that made a
  // call of its own would show in the count.
  std::this_thread::sleep_for(300ms);
  ums.release();
  for (auto& c : clients) c.join();
  for (int i = 0; i < kChecks; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(replies[i].status, 200) << i;
      EXPECT_THAT(replies[i].body, HasSubstr(R"(data-username="User 3")"));
    } else {
      EXPECT_EQ(envelope(replies[i]).at("code"), 200) << i;
    }
  }
  EXPECT_EQ(ums.calls("slow-3"), 1);
}

TEST_F(SlowUserServiceTest, ASuccessIsReusedForItsTimeAndLogoutDropsIt) {
  struct Case {
    int cacheSeconds;
    int callsForThreeRequests;
  } cases[] = {{0, 3}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("token_cache_seconds " + std::to_string(c.cacheSeconds));
    startHub(c.cacheSeconds);
    const std::string token = "good-" + std::to_string(40 + c.cacheSeconds);
    auto sessions = [&] { return envelope(prompt("/api/sessions", "Cookie: t=" + token + "\r\n")).at("code"); };
    EXPECT_EQ(sessions(), 200);
    // Revoked at the service: a reused success still admits it, until it expires.
    ums.revoke(token);
    EXPECT_EQ(sessions(), c.cacheSeconds ? 200 : 401);
    ums.restore(token);
    EXPECT_EQ(sessions(), 200);
    EXPECT_EQ(ums.calls(token), c.callsForThreeRequests);
    if (c.cacheSeconds) {
      // Once the time is up the service is asked again.
      EXPECT_TRUE(waitUntil([&] { return sessions() == 200 && ums.calls(token) == 2; }, 5s));
      // Signing out forgets the success: the next request asks again.
      fetch(port, "POST", "/api/logout", {"Cookie: t=" + token});
      EXPECT_EQ(sessions(), 200);
      EXPECT_EQ(ums.calls(token), 3);
    }
    hub.reset();
  }
}

TEST_F(SlowUserServiceTest, OnlyADefiniteRefusalOfTheCookieDeletesIt) {
  startHub();
  const std::string deleted = "t=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  enum class Shown { Page, SignIn, Retry };
  struct Case {
    std::string name, target, cookie;
    Shown shown;
    bool cookieDeleted;
  } cases[] = {
      {"a refused cookie", "/", "bad-token", Shown::SignIn, true},
      {"an agent key as the cookie", "/", "agent-key", Shown::SignIn, true},
      {"the service fails", "/", "fail", Shown::Retry, false},
      {"the service hangs up", "/index.html", "drop", Shown::Retry, false},
      {"a link with a refused token, signed in", "/?t=bad-token", "good-5", Shown::Page, false},
      {"a link with a refused token, not signed in", "/?t=bad-token", "", Shown::SignIn, false},
      {"a link with an agent key, signed in", "/?t=agent-key", "good-5", Shown::Page, false},
      {"a link with an empty token, signed in", "/?t=", "good-5", Shown::Page, false},
      {"a link with a token while the service fails, signed in", "/?t=fail", "good-5", Shown::Page, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = prompt(c.target, c.cookie.empty() ? "" : "Cookie: t=" + c.cookie + "\r\n");
    switch (c.shown) {
      case Shown::Page:
        EXPECT_EQ(r.status, 200);
        EXPECT_THAT(r.body, HasSubstr(R"(data-username="User 5")"));
        break;
      case Shown::SignIn:
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("location"), "/login.html");
        break;
      case Shown::Retry:
        // A short page that asks again by itself, without a script.
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
        EXPECT_THAT(r.body, HasSubstr(R"(<meta http-equiv="refresh")"));
        EXPECT_THAT(r.body, Not(HasSubstr("<script")));
        break;
    }
    if (c.cookieDeleted)
      EXPECT_EQ(r.header("set-cookie"), deleted);
    else
      EXPECT_FALSE(r.has("set-cookie"));
  }
  // The service failing is no refusal for the session API either: it is a check that failed.
  EXPECT_EQ(envelope(prompt("/api/sessions", "Cookie: t=fail\r\n")).at("mesg"), "invalid token");
}

}  // namespace
}  // namespace halyx::testing
