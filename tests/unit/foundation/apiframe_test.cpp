// The API framework over real sockets: where arguments come from and which wins, parameter
// failures in both languages, verbs without a handler, every kind of action result, failures
// raised inside actions, and cookies behind proxies.
#include "foundation/apiframe/api.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/json.hpp>

#include "foundation/apiframe/cookies.hpp"
#include "foundation/checks/checks.hpp"
#include "platform/http/http_context.hpp"
#include "support/http_client.hpp"
#include "support/local_http_server.hpp"

namespace halyx {
namespace {

namespace bj = boost::json;
using namespace apiframe;
using testing::fetch;
using testing::HttpReply;

// Answers with the validated parameters and the unclaimed arguments.
ActionResult echo(Args& a, http::HttpContext&) {
  // An argument with one value comes back as a JSON string, one with several as an array, so a
  // test can tell the two apart. For unclaimed arguments only the names are returned, not the
  // values.
  bj::object out;
  for (const auto& [k, v] : a.args) out[k] = v.size() == 1 ? bj::value(v[0]) : bj::value_from(v);
  bj::array extra;
  for (const auto& [k, v] : a.xtra) extra.emplace_back(k);
  out["xtra"] = std::move(extra);
  return MakeReply(200).WithData(bj::value(std::move(out)));
}

// Each test gets its own server and thread pool with the full route table, and talks to it over a
// real port. Routes are registered before the server starts.
class ApiFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERT inside this lambda only leaves the lambda, so the later registrations still run;
    // the fatal failure it records keeps the test body from starting.
    auto reg = [&](API api) { ASSERT_TRUE(api.Register(server.routes, pool)); };
    auto params = [] {
      return std::vector<Param>{NewParam("id", ""), NewParam("t", ""), NewParam("a", ""), NewParam("b", "")};
    };
    // Declared without a leading slash but requested as /echo/...: New() adds it. GET and POST
    // share the parameter list, so the same names can be tried with and without a body.
    reg(New("echo/{id}").WithHandlers({GET({echo}).WithParams(params()), POST({echo}).WithParams(params())}));
    // One required parameter in three settings: a raw reply, an envelope, and an envelope with a
    // custom missing text. The DELETE name " T " is met by a plain t=1 in the query, so declared
    // names are trimmed and lower-cased.
    reg(New("/need").WithHandlers({GET({echo}).WithParams({NewParam("t", "").IsRequired()}).WithRawReply(),
                                   POST({echo}).WithParams({NewParam("t", "").IsRequired()}),
                                   DELETE({echo}).WithParams({NewParam(" T ", "").IsRequired("token please"),
                                                              NewParam("n", "").WithDefault("7")})}));
    // The path argument is read from xtra because this route declares no parameters, which leaves
    // {kind} unclaimed.
    reg(New("/results/{kind}").WithHandlers({GET({[](Args& a, http::HttpContext& ctx) -> ActionResult {
      std::string kind = a.xtra["kind"].at(0);
      // Done tells the framework that the action has written the reply itself, so no envelope is
      // put around it.
      if (kind == "own") {
        ctx.replyText(boost::beast::http::status::accepted, "mine");
        return Done{};
      }
      if (kind == "unauthorized") return MakeReply(401).WithHelp("unauthorized");
      if (kind == "list") return MakeReply(200).WithData(bj::value(bj::array{1, "two"}));
      if (kind == "error") return Error("disk on fire");
      // A thrown reply is answered just like a returned one: the client sees code 409 with
      // "conflict x", not the message for technical failures.
      if (kind == "raised") throw MakeReply(409).WithHelp("conflict %s", "x");
      if (kind == "panic") checks::raise(Error("boom inside"));
      if (kind == "silent") throw std::runtime_error("");
      // Reached by kinds without a branch above, such as "next". No action follows this one, so
      // the chain runs out without an answer.
      return next();
    }})}));
    // An action that waits (on the request's own thread), then answers by its kind; the action
    // after it tells whether it ran on another thread than the wait.
    auto waiter = [this](Args& a, http::HttpContext&) -> ActionResult {
      std::string kind = a.xtra["kind"].at(0);
      // kind is captured by value because the action has already returned, and its locals are
      // gone, when the coroutine resumes after the timer.
      return Await{[this, kind]() -> boost::asio::awaitable<ActionResult> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::use_awaitable);
        // Stored before the coroutine ends, so the next action in the chain finds the thread of
        // this wait already recorded.
        waitedOn = std::this_thread::get_id();
        if (kind == "reply") co_return MakeReply(403).WithHelp("refused after waiting");
        if (kind == "raise") throw std::runtime_error("lost while waiting");
        // The result of a wait may itself be another wait; it is awaited in turn until a real
        // answer comes out, here "twice".
        if (kind == "again")
          co_return Await{[]() -> boost::asio::awaitable<ActionResult> { co_return MakeReply(200).WithData(std::string("twice")); }};
        co_return next();
      }};
    };
    // Reached only when the wait ends in next(). The test expects "after, off the loop": the chain
    // has to leave the I/O thread again once the wait is over, so that a blocking action cannot
    // hold up other requests.
    auto after = [this](Args&, http::HttpContext&) -> ActionResult {
      return MakeReply(200).WithData(std::string(std::this_thread::get_id() != waitedOn ? "after, off the loop" : "after, on the loop"));
    };
    reg(New("/waits/{kind}").WithHandlers({GET({waiter, after})}));
    // Two different gaps: GET has an action that passes on to nothing (code 500), POST is declared
    // with no actions at all (code 501).
    reg(New("/broken").WithHandlers({GET({[](Args&, http::HttpContext&) -> ActionResult { return next(); }}),
                                     POST({})}));
    // The same kind of failure under both reply modes: the raw GET hands the failure's own text to
    // the client, the enveloped POST a standard message.
    reg(New("/panic").WithHandlers(
        {GET({[](Args&, http::HttpContext&) -> ActionResult { throw std::runtime_error("raw failure ü"); }}).WithRawReply(),
         POST({[](Args&, http::HttpContext&) -> ActionResult { throw std::runtime_error("json failure"); }})}));
    reg(New("/any").WithHandlers({ANY("*", {[](Args&, http::HttpContext& ctx) -> ActionResult {
      return MakeReply(200).WithData(std::string(ctx.request.method_string()));
    }})}));
    reg(New("/cookie").WithHandlers({GET({[](Args&, http::HttpContext& ctx) -> ActionResult {
      SetCookie(ctx, "t", "tok", WithMaxAge(60));
      DelCookie(ctx, "old");
      return Done{};
    }})}));
    ASSERT_TRUE(server.start());
  }
  // Runs before any member is destroyed, so the server stops while the pool its actions run on
  // still exists.
  void TearDown() override { server.stop(); }
  HttpReply get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return fetch(server.port(), "GET", target, headers);
  }
  // Returns a copy, since the parsed document is a temporary. It throws when the reply has no
  // object under "data", as with most error envelopes.
  static bj::object dataOf(const HttpReply& r) { return bj::parse(r.body).at("data").as_object(); }

  testing::LocalHttpServer server;
  // Written by the waiting action and read by the one after it. The tests send their requests one
  // at a time, so two waits never share it.
  std::thread::id waitedOn;
  // Goes first, while the server's I/O context still exists: the actions' hops back to it may
  // still be on their way.
  boost::asio::thread_pool pool{2};
};

TEST_F(ApiFrameTest, ArgumentsComeFromEverySourceAndLaterOnesWin) {
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    std::map<std::string, std::string> want;  // parameter -> value
  };
  // Read together, the first rows give the order path, query, cookie, x- header. A form body is
  // compared with the query only, and loses to it.
  std::vector<Case> cases = {
      {"the path beats the query", "GET", "/echo/abc?id=x", {}, "", {{"id", "abc"}}},
      {"the query beats a cookie", "GET", "/echo/1?t=q", {"Cookie: t=c"}, "", {{"t", "q"}}},
      {"a cookie beats an x- header", "GET", "/echo/1", {"X-T: h", "Cookie: t=c"}, "", {{"t", "c"}}},
      {"an x- header alone", "GET", "/echo/1", {"X-A: h"}, "", {{"a", "h"}}},
      {"the first cookie of a name", "GET", "/echo/1", {"Cookie: t=first; t=second"}, "", {{"t", "first"}}},
      {"the first non-empty cookie of a name", "GET", "/echo/1", {"Cookie: t=; t=second; t=third"}, "", {{"t", "second"}}},
      {"a form body, its names lower-cased", "POST", "/echo/1", {"Content-Type: application/x-www-form-urlencoded"},
       "A=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"the query beats a form body", "POST", "/echo/1?a=q", {"Content-Type: application/x-www-form-urlencoded"}, "a=1",
       {{"a", "q"}}},
      {"a JSON body: strings, other values as JSON text", "POST", "/echo/1", {"Content-Type: application/json; charset=utf-8"},
       R"({"A":"s","B":{"k":[1,true]}})", {{"a", "s"}, {"b", R"({"k":[1,true]})"}}},
      {"a multipart field", "POST", "/echo/1", {"Content-Type: multipart/form-data; boundary=XX"},
       "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nm\r\n--XX--\r\n", {{"a", "m"}}},
      {"another media type is not read", "POST", "/echo/1", {"Content-Type: text/plain"}, "a=1", {}},
      {"a blank JSON body adds nothing", "POST", "/echo/1", {"Content-Type: application/json"}, " \r\n", {}},
      {"a JSON null adds nothing", "POST", "/echo/1", {"Content-Type: application/json"}, "null", {}},
      {"one JSON value is read, what follows it is not", "POST", "/echo/1", {"Content-Type: application/json"},
       R"({"a":"x"} {"a":"y"})", {{"a", "x"}}},
      {"a GET body is not read", "GET", "/echo/1", {"Content-Type: application/x-www-form-urlencoded"}, "a=1", {}},
  };
  for (const auto& c : cases) {
    HttpReply r = fetch(server.port(), c.method, c.target, c.headers, c.body);
    ASSERT_EQ(r.status, 200) << c.name;
    bj::object data = dataOf(r);
    // Indexing a non-const JSON object inserts null for an absent key, so a missing parameter
    // shows up as a failed comparison, not as an exception.
    for (const auto& [k, v] : c.want) EXPECT_EQ(data[k], bj::value(v)) << c.name << ": " << k;
    // An empty want means the body must have contributed nothing. Only "a" is checked, because id
    // is present anyway from the path.
    if (c.want.empty()) {
      EXPECT_FALSE(data.contains("a")) << c.name;
    }
  }
  // An array of strings is the list; arguments no parameter claims are kept apart.
  HttpReply r = fetch(server.port(), "POST", "/echo/1?zz=1", {"Content-Type: application/json"}, R"({"a":["x","y"]})");
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(dataOf(r)["a"], (bj::array{"x", "y"}));
  EXPECT_EQ(dataOf(r)["xtra"], (bj::array{"zz"}));
}

TEST_F(ApiFrameTest, UnreadableBodiesAreAnsweredWithWhereTheyFailed) {
  // One broken body for each readable type: malformed JSON, a multipart body that ends before its
  // first part is complete, and a percent sign not followed by hex digits.
  for (auto [type, body] : {std::pair{"application/json", "{not json"}, std::pair{"multipart/form-data; boundary=XX", "--XX\r\n"},
                            std::pair{"application/x-www-form-urlencoded", "a=%zz"}}) {
    HttpReply r = fetch(server.port(), "POST", "/echo/1?q=1", {std::string("Content-Type: ") + type}, body);
    EXPECT_EQ(r.status, 200) << type;
    bj::value v = bj::parse(r.body);
    EXPECT_EQ(v.at("code"), 500) << type;
    EXPECT_FALSE(v.at("mesg").as_string().empty()) << type;
    // The comparison is of the whole object, so nothing from echo may appear in it: the action did
    // not answer. The uri keeps its query string.
    EXPECT_EQ(v.at("data"), (bj::object{{"func", "parseArgs"}, {"method", "POST"}, {"uri", "/echo/1?q=1"}})) << type;
  }
}

TEST_F(ApiFrameTest, MissingParametersInBothLanguages) {
  // Raw mode: HTTP 400, the message in the header (Base64 when not plain ASCII), an empty body.
  HttpReply en = get("/need");
  EXPECT_EQ(en.status, 400);
  EXPECT_EQ(en.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(en.header("x-zunt-mesg"), "missing required argument 't'");
  EXPECT_EQ(en.header("content-language"), "en");
  EXPECT_EQ(en.body, "");
  HttpReply zh = get("/need?t=", {"Accept-Language: fr;q=0.9, zh-CN;q=0.5"});  // empty counts as missing
  EXPECT_EQ(zh.status, 400);
  // fr has the higher weight, but the messages exist in English and Chinese only, so the
  // lower-ranked zh-CN decides.
  EXPECT_EQ(zh.header("content-language"), "zh");
  EXPECT_EQ(zh.header("x-zunt-mesg"), "57y65bCR5b+F6aG75Y+C5pWwJ3Qn");  // Base64 of 缺少必须参数't'
  // In Accept-Language a weight of 0 means "not acceptable", so naming zh this way must not select
  // it and the default, English, is used.
  EXPECT_EQ(get("/need", {"Accept-Language: zh;q=0"}).header("content-language"), "en");
  // Envelope mode: HTTP 200, the code and message inside, the empty data.
  HttpReply envelope = fetch(server.port(), "POST", "/need", {"Accept-Language: zh-TW"});
  EXPECT_EQ(envelope.status, 200);
  // Compared byte for byte, including the four-space indent and the final newline. A parameter
  // failure carries an empty "data", while replies made by actions without data leave the key out.
  EXPECT_EQ(envelope.body, "{\n    \"code\": 400,\n    \"data\": \"\",\n    \"mesg\": \"缺少必须参数't'\"\n}\n");
  // A custom missing text; a default fills an absent optional parameter.
  EXPECT_EQ(bj::parse(fetch(server.port(), "DELETE", "/need").body).at("mesg"), "token please");
  EXPECT_EQ(dataOf(fetch(server.port(), "DELETE", "/need?t=1"))["n"], "7");
}

TEST_F(ApiFrameTest, VerbsWithoutAHandler) {
  // The required t is absent here and still the answer is 200: a verb without a handler is
  // answered before parameters are checked. The Allow list is sorted, not in the order of
  // registration.
  HttpReply head = fetch(server.port(), "HEAD", "/need");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("allow"), "DELETE, GET, POST");
  EXPECT_TRUE(head.has("date"));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(fetch(server.port(), "OPTIONS", "/need").status, 200);
  HttpReply put = fetch(server.port(), "PUT", "/need");
  // A verb the route does not know gets a real HTTP 405 in plain text, although the route's POST
  // and DELETE answer in envelopes.
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "Method Not Allowed\n");
  // "*" takes every verb that has no handler of its own.
  EXPECT_EQ(bj::parse(fetch(server.port(), "PATCH", "/any").body).at("data"), "PATCH");
}

TEST_F(ApiFrameTest, EveryKindOfActionResult) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // In envelope mode the HTTP status stays 200 and the outcome is in "code". Only /results/own
  // shows another status, because that action writes its reply directly.
  std::vector<Case> cases = {
      {"/results/own", 202, "mine\n"},
      {"/results/unauthorized", 200, "{\n    \"code\": 401,\n    \"mesg\": \"unauthorized\"\n}\n"},
      {"/results/list", 200, "{\n    \"code\": 200,\n    \"data\": [\n        1,\n        \"two\"\n    ]\n}\n"},
      {"/results/error", 200, "{\n    \"code\": 500,\n    \"mesg\": \"disk on fire\"\n}\n"},
      {"/results/raised", 200, "{\n    \"code\": 409,\n    \"mesg\": \"conflict x\"\n}\n"},
      {"/results/next", 200, "{\n    \"code\": 500,\n    \"mesg\": \"action chain broken\"\n}\n"},
      {"/broken", 200, "{\n    \"code\": 500,\n    \"mesg\": \"action chain broken\"\n}\n"},
      // Actions that wait: the chain goes on after the wait, or ends with what the wait answers.
      {"/waits/continue", 200, "{\n    \"code\": 200,\n    \"data\": \"after, off the loop\"\n}\n"},
      {"/waits/reply", 200, "{\n    \"code\": 403,\n    \"mesg\": \"refused after waiting\"\n}\n"},
      {"/waits/again", 200, "{\n    \"code\": 200,\n    \"data\": \"twice\"\n}\n"},
      {"/waits/raise", 200,
       "{\n    \"code\": 500,\n    \"mesg\": \"Request failed due to a technical issue. Please retry later or contact support.\"\n}\n"},
  };
  for (const auto& c : cases) {
    HttpReply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  HttpReply envelope = get("/results/list");
  EXPECT_EQ(envelope.header("content-type"), "application/json");
  EXPECT_EQ(envelope.header("x-content-type-options"), "nosniff");
  // POST is declared on this route, though with an empty action list, so the answer is 501 in an
  // envelope and not the 405 of an undeclared verb.
  EXPECT_EQ(fetch(server.port(), "POST", "/broken").body, "{\n    \"code\": 501,\n    \"mesg\": \"Not Implemented\"\n}\n");
}

TEST_F(ApiFrameTest, FailuresRaisedInsideActionsAreAnsweredAndReportedWithTheirStack) {
  ::testing::internal::CaptureStderr();
  // The capture is read as soon as the last reply has arrived, so the checks below rely on each
  // failure being reported before its request is answered.
  HttpReply raw = get("/panic");
  HttpReply json = fetch(server.port(), "POST", "/panic", {"Accept-Language: zh"});
  HttpReply checked = get("/results/panic");
  HttpReply silent = get("/results/silent");  // a failure without a text is answered all the same
  std::string err = ::testing::internal::GetCapturedStderr();
  // Raw: status 500, the failure's text in the header (Base64: it is not plain ASCII) and the body.
  EXPECT_EQ(raw.status, 500);
  EXPECT_EQ(raw.header("x-zunt-mesg"), "cmF3IGZhaWx1cmUgw7w=");
  EXPECT_EQ(raw.body, "cmF3IGZhaWx1cmUgw7w=");
  // JSON: the standard message, in the request's language.
  EXPECT_EQ(bj::parse(json.body).at("code"), 500);
  EXPECT_EQ(bj::parse(json.body).at("mesg"), "由于技术问题，请求失败。请稍后重试或联系技术支持。");
  for (const auto* r : {&checked, &silent})
    EXPECT_EQ(bj::parse(r->body).at("mesg"), "Request failed due to a technical issue. Please retry later or contact support.");
  // The failure's own text goes to standard error even where the client got only the standard
  // message, so the cause can still be found in the log.
  EXPECT_NE(err.find("raw failure ü\n"), std::string::npos) << err;
  EXPECT_NE(err.find("json failure\n"), std::string::npos) << err;
  // A failure raised through the checks carries where it was raised: the action's own line.
  auto raised = err.find("boom inside\n- (");
  // Must hold before the next search, which uses this position as its start.
  ASSERT_NE(raised, std::string::npos) << err;
  // Searching from the failure's text onwards ties the file name to this failure's stack, not to
  // one reported earlier.
  EXPECT_NE(err.find("apiframe_test.cpp:", raised), std::string::npos) << err;
  // Covers the whole captured output: frames from system headers are left out of every reported
  // stack.
  EXPECT_EQ(err.find("/usr/include/"), std::string::npos) << err;
}

TEST_F(ApiFrameTest, CookiesAreSecureWhenAProxySaysTheBrowserUsedHttps) {
  struct Case {
    std::vector<std::string> headers;
    bool secure;
  };
  // The headers are consulted in the order X-Forwarded-Proto, X-Forwarded-Scheme, Front-End-Https,
  // and the first non-empty one settles it even when it says http. The value is matched exactly:
  // "HTTPS" does not count as https.
  std::vector<Case> cases = {
      {{}, false},
      {{"X-Forwarded-Proto: https"}, true},
      {{"X-Forwarded-Proto: http", "X-Forwarded-Scheme: https"}, false},
      {{"X-Forwarded-Scheme: https"}, true},
      {{"X-Forwarded-Scheme: HTTPS"}, false},
      {{"Front-End-Https: on"}, true},
      {{"X-Forwarded-Scheme: http", "Front-End-Https: on"}, false},
      // A header sent empty counts as absent: the next one decides.
      {{"X-Forwarded-Proto: ", "X-Forwarded-Scheme: https"}, true},
      {{"X-Forwarded-Proto:", "X-Forwarded-Scheme:", "Front-End-Https: on"}, true},
  };
  for (const auto& c : cases) {
    HttpReply r = get("/cookie", c.headers);
    std::string secure = c.secure ? "; Secure" : "";
    // Stops the test before the indexing below could run past the end of the list.
    ASSERT_EQ(r.all("set-cookie").size(), 2u);
    EXPECT_EQ(r.all("set-cookie")[0], "t=tok; Path=/; Max-Age=60; HttpOnly" + secure + "; SameSite=Lax");
    // Deleting a cookie means sending it empty with Max-Age=0, which makes the browser drop it at
    // once. The other attributes, Secure included, match those of a cookie being set.
    EXPECT_EQ(r.all("set-cookie")[1], "old=; Path=/; Max-Age=0; HttpOnly" + secure + "; SameSite=Lax");
  }
}

TEST(ApiFrameDeclaration, MistakesFailAtStartUp) {
  EXPECT_EQ(New("api/x").endPoint(), "/api/x");
  // The dots that mark a catch-all segment are not part of the argument's name.
  EXPECT_EQ(New("/h/{channel}/{rest...}").pathArgs(), (std::vector<std::string>{"channel", "rest"}));
  try {
    // " A" becomes "a" after trimming and lower-casing, so it collides with the first parameter;
    // the message shows the normalised name.
    GET({}).WithParams({NewParam("a", ""), NewParam(" A", "")});
    // Reached only if the declaration above did not throw. The same pattern is used below because
    // the message text is checked as well as the type.
    FAIL() << "no error";
  } catch (const DeclarationError& e) {
    EXPECT_STREQ(e.what(), "duplicated param: a");
  }
  try {
    // IsRequired() takes at most one custom text. The surplus is detected when the call runs, not
    // by the compiler.
    NewParam("a", "").IsRequired("one", "two");
    FAIL() << "no error";
  } catch (const DeclarationError& e) {
    EXPECT_STREQ(e.what(), "IsRequired(): too many arguments");
  }
  // A raw reply has no envelope to put data in. This mistake is raised through the checks, so its
  // type is Failure and not DeclarationError.
  EXPECT_THROW(RawReply(200).WithData(boost::json::value(1)), checks::Failure);
}

}  // namespace
}  // namespace halyx
