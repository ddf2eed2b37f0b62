/*
 * Drives the chat client against a scripted local service and checks both what it sends and what
 * it returns. The first tests need no server and cover URL building, time stamps and the bounded
 * history. The fixture then starts a fake service; a test scripts the reply before it calls Emit,
 * and reads the recorded requests afterwards. History carries over between calls on one client, so
 * later requests in a test depend on earlier ones.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "foundation/llm/client.hpp"
#include "foundation/llm/history.hpp"
#include "support/fake_llm.hpp"

namespace halyx::llm {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

TEST(LLMClientTest, RequestURLFromEndpoint) {
  // A bare base, one with a trailing slash and a full path must give the same URL, without a
  // doubled slash or a repeated path.
  struct Case {
    std::string endpoint, url;
  } cases[] = {
      {"http://h/v1", "http://h/v1/chat/completions"},
      {"http://h/v1/", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions", "http://h/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestURL(c.endpoint), c.url) << c.endpoint;
}

TEST(LLMClientTest, NewRefusesEmptyKeyThenEmptyEndpoint) {
  // Both arguments are empty here, and the key error wins, so the key is checked first.
  EXPECT_EQ(Client::New("", "").error().message(), "api key cannot be empty");
  EXPECT_EQ(Client::New("k", "").error().message(), "base url cannot be empty");
}

TEST(LLMClientTest, TimestampPrefixReplacesEveryLeadingStamp) {
  // Stamps are rendered in the local zone, and tzset makes the C library take up the changed
  // variable; the expected "Z" depends on it.
  setenv("TZ", "UTC", 1);
  tzset();
  // Leading full stamps are removed together with the white space after them, even two in a row
  // with different offsets. A bare date such as [2020-01-01] is no stamp and stays part of the
  // text.
  struct Case {
    std::string text, sent;
  } cases[] = {
      {"hello", "[2023-11-14T22:13:20Z] hello"},
      {"[2020-01-01T00:00:00Z] hello", "[2023-11-14T22:13:20Z] hello"},
      {"[2020-01-01T00:00:00+08:00]  [2021-02-02T10:00:00-05:30]\nhello", "[2023-11-14T22:13:20Z] hello"},
      {"[2020-01-01] hello", "[2023-11-14T22:13:20Z] [2020-01-01] hello"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withTimestamp(Message::text("user", c.text, 1700000000)).content[0].text, c.sent) << c.text;
  // Zero seconds is stamped as the epoch, not taken as a missing time.
  EXPECT_EQ(withTimestamp(Message::text("user", "x", 0)).content[0].text, "[1970-01-01T00:00:00Z] x");
}

TEST(LLMClientTest, HistoryKeepsTheNewestHundredAndTheSystemMessageFirst) {
  History h;
  std::vector<Message> batch;
  // Messages 0 to 100 are one more than the limit, so only "0" falls out.
  for (int i = 0; i < 101; ++i) batch.push_back(Message::text("user", std::to_string(i)));
  h.append(batch);
  auto kept = h.load();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().textContent(), "1");
  EXPECT_EQ(kept.back().textContent(), "100");

  History withSystem;
  std::vector<Message> more{Message::text("system", "rule")};
  // With the system message there are 121 entries. It keeps its place, which leaves 99 for the
  // newest of the 120 user messages: 21 to 119.
  for (int i = 0; i < 120; ++i) more.push_back(Message::text("user", std::to_string(i)));
  withSystem.append(more);
  kept = withSystem.load();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept[0].role, "system");
  EXPECT_EQ(kept[1].textContent(), "21");
}

class LLMServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs without a
  // service.
  void SetUp() override { ASSERT_TRUE(service.start(HALYX_FAKE_LLM_BINARY, dir.path())) << service.failure(); }
  // Sets a model because Emit refuses to work without one; a test of that refusal has to build its
  // client by hand.
  std::unique_ptr<Client> client(ClientOptions opts = {}) {
    auto c = Client::New("sk-test", service.endpoint(), opts);
    EXPECT_TRUE(c);
    (*c)->SetModel("gpt-test");
    return std::move(*c);
  }
  // The recorded body is JSON text inside a JSON string, hence the second parse. The index counts
  // requests since the service started, and at() throws when fewer have arrived.
  bj::object sentBody(size_t i) {
    return bj::parse(std::string(service.requests().at(i).at("body").as_string())).as_object();
  }

  // Declared before the service, so the directory is destroyed after it.
  testing::TempDir dir;
  testing::FakeLLM service;
};

TEST_F(LLMServiceTest, SendsSortedRequestAndCarriesTheConversationOn) {
  auto c = client();
  service.script(R"({"reply":"first summary"})");
  auto r1 = c->Emit(Context::withTimeout(10s), Message::text("user", "one"));
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->message.textContent(), "first summary");
  EXPECT_EQ(r1->message.model, "gpt-test");
  EXPECT_EQ(r1->response.finishReason, "stop");
  EXPECT_EQ(r1->response.usage.totalTokens, 15);

  auto reqs = service.requests();
  EXPECT_EQ(reqs.at(0).at("path").as_string(), "/v1/chat/completions");
  EXPECT_EQ(reqs.at(0).at("authorization").as_string(), "Bearer sk-test");
  // Compared as raw text, since parsing would hide the key order and the final line feed.
  std::string raw(reqs.at(0).at("body").as_string());
  EXPECT_TRUE(raw.starts_with("{\"max_tokens\":4096,\"messages\":[")) << raw;
  EXPECT_TRUE(raw.ends_with("\"model\":\"gpt-test\",\"n\":1}\n")) << raw;

  service.script(R"({"reply":"second"})");
  ASSERT_TRUE(c->Emit(Context::withTimeout(10s), Message::text("user", "two")));
  auto msgs = sentBody(1).at("messages").as_array();
  // The first question, its answer and the new question.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].at("role").as_string(), "assistant");
  EXPECT_EQ(msgs[1].at("model").as_string(), "gpt-test");
  // rfind with position 0 tests for a prefix: the sent texts begin with the bracket of their time
  // stamp.
  for (const auto& m : msgs) EXPECT_EQ(std::string(m.at("content").as_string()).rfind("[", 0), 0u);
  EXPECT_TRUE(std::string(msgs[2].at("content").as_string()).ends_with("] two"));
  // The stored history keeps the texts without their time stamps.
  EXPECT_EQ(c->history().at(0).textContent(), "one");
  EXPECT_EQ(c->history().size(), 4u);
}

TEST_F(LLMServiceTest, FailedExchangesReturnTheirErrorAndLeaveHistoryAlone) {
  struct Case {
    std::string script, errorStart;
  } cases[] = {
      {R"({"status":401,"body":"{\"error\":\"bad key\"}"})", "401 Unauthorized\n\n{\"error\":\"bad key\"}"},
      {R"({"body":"{\"choices\":[]}"})", "empty choice"},
      {R"({"body":"{\"choices\":[{\"message\":{\"content\":\"x\"}}]}"})", "invalid role: "},
      {R"({"body":"{not json"})", "invalid reply"},
  };
  auto c = client();
  for (const auto& k : cases) {
    service.script(k.script);
    auto r = c->Emit(Context::withTimeout(10s), Message::text("user", "hi"));
    ASSERT_FALSE(r) << k.script;
    EXPECT_TRUE(r.error().message().starts_with(k.errorStart)) << r.error().message();
  }
  // One client served all the cases, so an empty history shows that none of the failures stored
  // its user message.
  EXPECT_TRUE(c->history().empty());

  auto noModel = Client::New("k", service.endpoint());
  EXPECT_EQ((*noModel)->Emit(Context::withTimeout(1s), Message::text("user", "x")).error().message(),
            "model cannot be empty");
}

TEST_F(LLMServiceTest, StalledBodyFailsWithIdleTimeoutAndDeadlineBoundsTheWait) {
  // The reply stalls for 4 s and the deadline is 30 s away, so only the 1 s idle limit can end the
  // call in time.
  auto c = client({.idleTime = 1s});
  service.script(R"({"stall_ms":4000})");
  auto started = Clock::now();
  auto r = c->Emit(Context::withTimeout(30s), Message::text("user", "hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "idle timeout: no data received for 1s");
  EXPECT_LT(Clock::now() - started, 4s);

  // The 500 ms deadline comes before both the 1 s idle limit and the delayed reply at 3 s.
  service.script(R"({"delay_ms":3000})");
  r = c->Emit(Context::withTimeout(500ms), Message::text("user", "hi"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("context deadline exceeded")) << r.error().message();
}

TEST_F(LLMServiceTest, ToolCallsAreAnsweredAsUnknownUntilTheRoundLimit) {
  auto c = client({.maxCalls = 2});
  // The same scripted reply answers both rounds, asking for a tool again each time, so the limit
  // of two is reached.
  service.script(R"({"body":"{\"model\":\"m\",\"choices\":[{\"finish_reason\":\"tool_calls\",\"message\":{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"search\",\"arguments\":\"{}\"}}]}}]}"})");
  auto r = c->Emit(Context::withTimeout(10s), Message::text("user", "hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "max tool call rounds exceeded");
  // Index 1 is the second round, whose last message answers the call from the first.
  auto last = sentBody(1).at("messages").as_array();
  const auto& answer = last.back().as_object();
  EXPECT_EQ(answer.at("role").as_string(), "tool");
  EXPECT_EQ(answer.at("tool_call_id").as_string(), "c1");
  EXPECT_TRUE(std::string(answer.at("content").as_string()).ends_with("ERROR: unknown tool: search"));

  // The next user message first answers the interrupted call.
  service.script(R"({"reply":"ok"})");
  ASSERT_TRUE(c->Emit(Context::withTimeout(10s), Message::text("user", "again")));
  // The third request ends with "again"; the entry before it answers the call left open when the
  // limit ended the exchange.
  auto sent = sentBody(2).at("messages").as_array();
  EXPECT_TRUE(std::string(sent[sent.size() - 2].at("content").as_string())
                  .ends_with("ERROR: tool call was interrupted, please retry"));
}

}  // namespace
}  // namespace halyx::llm
