// The sign-in proxy against a user service this test plays: requests pass as they came, replies
// come back unchanged, and what goes wrong becomes the proxy's error document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/path_clean.hpp"
#include "platform/http/http_context.hpp"
#include "support/http_client.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts the real server between a test client and a scripted user service, and checks both sides of
// the proxy. SetUp registers the service's handler, starts it, and only then writes its port into
// the configuration and launches the server. The handler records each request it answers in seen,
// under the mutex, and picks its reply from the target and body; tests send a request, compare the
// reply, and read the record through last(). A request that the proxy refuses leaves the record as
// it was, which is how tests tell that nothing was forwarded.
class UMProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.routes.handle("/", [this](http::HttpContext& ctx) -> boost::asio::awaitable<void> {
      std::string target(ctx.request.target());
      if (target.starts_with("/api/um/silent")) {  // answers nothing for longer than the proxy waits
        // The 40 seconds must stay above the proxy's 30, or this reply would arrive before the
        // proxy gives up. The return below comes before the recording, so silent requests never
        // show in seen.
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::seconds(40));
        co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return;
      }
      {
        // The handler and the test body can run on different threads, so both go through the
        // mutex; the block releases it before the reply is built.
        std::lock_guard lk(m);
        seen = {std::string(ctx.request.method_string()) + " " + target, std::string(ctx.request["X-Probe"]),
                ctx.request.body(), ctx.request.find("Accept") != ctx.request.end(),
                ctx.request.find("Content-Type") != ctx.request.end()};
      }
      auto& res = ctx.response;
      // The question mark is part of the match: a sign-in without a query arrives as
      // "/api/um/login?" because the proxy adds a lone one, while /api/um/login/spec falls through
      // to the teapot reply.
      if (target.starts_with("/api/um/login?")) {
        std::string reply = ctx.request.body().find("login=ann") != std::string::npos
                                ? R"({"code":200,"data":{"token":"tok-1","name":"Ann","login":"ann"},"mesg":"ok"})"
                            : ctx.request.body().find("login=garbled") != std::string::npos
                                ? "<html>not json</html>"
                            : ctx.request.body().find("login=odd") != std::string::npos
                                ? R"({"code":200,"data":{"token":5,"zeta":[1, 2],"alpha":"a"},"mesg":"ok"})"
                                : R"({"code":401,"data":{},"mesg":"no"})";
        // Only "nobody" gets HTTP status 401. The garbled and odd replies keep 200, so the proxy
        // has to find their trouble in the body.
        res.result(ctx.request.body().find("login=nobody") != std::string::npos ? 401 : 200);
        res.set("X-Service", "yes");
        res.set("Content-Type", "application/json");
        res.body() = reply;
      } else {
        // An unusual status makes it plain that a reply came from the service and not from the
        // proxy itself.
        res.result(418);
        res.body() = "teapot";
      }
      co_return;
    }));
    ASSERT_TRUE(service.start());
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(service.port()) + "\n");
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
  }
  // The handler uses m and seen, which are declared after service and so destroyed before it;
  // stopping here happens while they still exist.
  void TearDown() override { service.stop(); }
  struct Seen {
    std::string request, probe, body;
    bool accept = false, contentType = false;  // headers the client did not send
  };
  // Returns a copy made under the lock, so the caller can compare it while later requests
  // overwrite the record.
  Seen last() {
    std::lock_guard lk(m);
    return seen;
  }
  // The login goes into the form body without escaping, so pass plain words only.
  HttpReply signIn(const std::string& login) {
    return fetch(port, "POST", "/api/um/login", {"Content-Type: application/x-www-form-urlencoded"},
                 "realm=halyx&login=" + login);
  }

  LocalHttpServer service;
  std::mutex m;
  Seen seen;
  TempDir dir;
  int port = freePort();
  std::unique_ptr<Process> hub;
};

TEST_F(UMProxyTest, RequestsPassAsTheyCameAndRepliesComeBackUnchanged) {
  HttpReply spec = fetch(port, "GET", "/api/um/login/spec?realm=halyx&x=%2F", {"X-Probe: p1"});
  EXPECT_EQ(spec.status, 418);
  EXPECT_EQ(spec.body, "teapot");
  // The %2F must arrive still encoded; decoding and re-encoding the query could turn it into a
  // slash.
  EXPECT_EQ(last().request, "GET /api/um/login/spec?realm=halyx&x=%2F");
  EXPECT_EQ(last().probe, "p1");
  fetch(port, "GET", "/api/um/ping");
  EXPECT_EQ(last().request, "GET /api/um/ping?");  // the lone "?"
  HttpReply put = fetch(port, "PUT", "/api/um/things", {}, "payload");
  EXPECT_EQ(put.status, 418);
  EXPECT_EQ(last().request, "PUT /api/um/things?");
  EXPECT_EQ(last().body, "payload");
  // Nothing is added to what the browser sent.
  EXPECT_FALSE(last().accept);
  fetch(port, "POST", "/api/um/things", {}, "x=1");
  EXPECT_FALSE(last().contentType);
  // A path that leaves /api/um/ once decoded is not forwarded.
  HttpReply out = fetch(port, "GET", "/api/um/%2e%2e/%2e%2e/health");
  // Decoded, the path is /api/um/../../health, which cleans to /health, outside the prefix.
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(last().request, "POST /api/um/things?");  // still the one before
  EXPECT_TRUE(logGets(dir, "handleUMSProxy: refused /api/um/%2e%2e/%2e%2e/health: it leaves /api/um/ once decoded"));
}

TEST_F(UMProxyTest, EncodedTraversalNeverLeavesTheServicesPrefix) {
  // Whatever reaches the service lies below /api/um/ once decoded; the rest is refused.
  for (const std::string target :
       {"/api/um/%2e%2e/health", "/api/um/..%2fhealth", "/api/um/%2e%2e%2f%2e%2e%2fhealth", "/api/um/.%2e/x",
        "/api/um/%2E%2E/x", "/api/um/a/..%2f..%2f..%2fx", "/api/um/..%5c..%5cx", "/api/um/%252e%252e%252fx",
        "/api/um/..%c0%afx", "/api/um/%00/../../x", "/api/um/a%2f%2e%2e%2f%2e%2e%2fx", "/api/um/%2e%2e",
        "/api/um/%", "/api/um/%zz/x", "/api/um/a/%2e%2e/login"}) {
    {
      // Clears the record left by the previous target, so that an empty request afterwards means
      // this one was not forwarded.
      std::lock_guard lk(m);
      seen = {};
    }
    HttpReply r = fetch(port, "GET", target);
    // A forwarded request reads like "GET /api/um/x?". The path is cut out below by skipping the 4
    // characters of the method and space and stopping at the question mark: found at 13, less 4,
    // leaves the 9 characters of /api/um/x.
    std::string forwarded = last().request;
    if (forwarded.empty()) {  // refused, or sent on to its clean form
      EXPECT_TRUE(r.status >= 400 || r.status == 301) << target;
      continue;
    }
    // The service decodes the path once and cleans it, as a web server does.
    std::string path = forwarded.substr(4, forwarded.find('?') - 4);
    std::string decoded;
    // Decoding happens once only: %252e becomes the text %2e, not a dot, so a doubly encoded path
    // may be forwarded and still lie below the prefix.
    ASSERT_TRUE(percentDecode(path, &decoded)) << target;
    EXPECT_THAT(cleanURLPath(decoded), StartsWith("/api/um/")) << target << " reached the service as " << forwarded;
  }
}

TEST_F(UMProxyTest, SignInRepliesSetTheCookieOnlyWhenTheySucceed) {
  HttpReply ok = signIn("ann");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"code":200,"data":{"token":"tok-1","name":"Ann","login":"ann"},"mesg":"ok"})");
  EXPECT_EQ(ok.header("x-service"), "yes");
  // The cookie value is data.token from the reply, and 259200 seconds is 3 days of 86400.
  EXPECT_EQ(ok.header("set-cookie"), "t=tok-1; Path=/; Max-Age=259200; HttpOnly; SameSite=Lax");
  EXPECT_EQ(last().body, "realm=halyx&login=ann");
  // The forwarded protocol header is the only relevant change from the sign-in above, and it adds
  // Secure to the cookie.
  EXPECT_EQ(fetch(port, "POST", "/api/um/login", {"X-Forwarded-Proto: https", "Content-Type: application/x-www-form-urlencoded"},
                  "login=ann")
                .header("set-cookie"),
            "t=tok-1; Path=/; Max-Age=259200; HttpOnly; Secure; SameSite=Lax");

  HttpReply refused = signIn("nobody");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"code":401,"data":{},"mesg":"no"})");
  EXPECT_FALSE(refused.has("set-cookie"));

  HttpReply garbled = signIn("garbled");
  EXPECT_EQ(garbled.status, 200);
  EXPECT_FALSE(garbled.has("set-cookie"));
  // The service's own header is gone because its reply was replaced as a whole, not patched.
  EXPECT_FALSE(garbled.has("x-service"));
  bj::value doc = bj::parse(garbled.body);
  // The failure shows in the document's code while the HTTP status stays 200.
  EXPECT_EQ(doc.at("code"), 500);
  EXPECT_FALSE(doc.as_object().contains("data"));
  EXPECT_FALSE(doc.at("mesg").as_string().empty());
  EXPECT_TRUE(garbled.body.ends_with("}\n"));
  EXPECT_TRUE(logGets(dir, "handleUMSProxy: POST /api/um/login failed: unreadable sign-in reply: "));

  // A token that is not a text: the document carries the service's data exactly as it was sent.
  HttpReply odd = signIn("odd");
  EXPECT_FALSE(odd.has("set-cookie"));
  // The space in [1, 2] and zeta standing before alpha would be likely to change if the data were
  // parsed and written out anew, so they show that the original text is kept.
  EXPECT_THAT(odd.body, StartsWith(R"({"code":500,"data":{"token":5,"zeta":[1, 2],"alpha":"a"},"mesg":")"));
}

TEST_F(UMProxyTest, AServiceThatIsGoneGivesTheErrorDocument) {
  int gone = freePort();  // nothing listens there
  // The fixture's server points at a live service, so this case needs a second server with its own
  // configuration.
  TempDir other;
  other.write("halyx.yaml", "port: " + std::to_string(freePort()) + "\nums: http://127.0.0.1:" + std::to_string(gone) + "\n");
  // Reads the chosen port back from the file: "port: " is 6 characters long, and stoi stops at the
  // line end.
  int otherPort = std::stoi(other.read("halyx.yaml").substr(6));
  Process otherHub(HALYX_BINARY, {"-c", "halyx.yaml"}, other.path());
  ASSERT_TRUE(waitForPort(otherPort)) << otherHub.err();
  HttpReply r = fetch(otherPort, "GET", "/api/um/login/spec?realm=halyx&token=secret");
  EXPECT_EQ(r.status, 200);
  // The browser learns nothing of where the service lives; the log has the whole error, still
  // without the query.
  EXPECT_EQ(r.body, "{\"code\":500,\"mesg\":\"user service unavailable\"}\n");
  const std::string failure = "handleUMSProxy: GET /api/um/login/spec failed: Get \"http://127.0.0.1:" +
                              std::to_string(gone) + "/api/um/login/spec\": ";
  // Asserted first, because finding no "secret" in the log proves nothing until the failure has
  // been logged.
  ASSERT_TRUE(logGets(other, failure));
  EXPECT_THAT(other.read("logs/log"), ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(fetch(otherPort, "GET", "/health").status, 200);
}

TEST_F(UMProxyTest, ASilentServiceIsGivenUpAfterThirtySeconds) {
  auto started = std::chrono::steady_clock::now();
  // The limits are staggered: the proxy gives up at 30 seconds, the service would answer at 40,
  // and this client waits up to 45.
  HttpReply r = parseReply(rawExchange(
      port, "GET /api/um/silent HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::seconds(45)));
  auto waited = std::chrono::steady_clock::now() - started;
  // One second of slack below the 30 allows for timing differences. A proxy that waited for the
  // service instead would bring back its empty reply and fail the body check.
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_EQ(r.body, "{\"code\":500,\"mesg\":\"user service unavailable\"}\n");
  EXPECT_TRUE(logGets(dir, "handleUMSProxy: GET /api/um/silent failed: Get \"http://127.0.0.1:" +
                                std::to_string(service.port()) + "/api/um/silent\": context deadline exceeded"));
}

}  // namespace
}  // namespace halyx::testing
