// The example agent against the real hub: the Markdown demo with thinking first, a model behind
// it (the fake chat-completion service streaming), stop requests that end the model's request,
// the service's errors as a visible reply, and reconnecting after the hub restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include <csignal>

#include <boost/json.hpp>

#include "storage/session_file.hpp"
#include "support/dev_user_service.hpp"
#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the hub, a user service and the agent as child processes around one temporary directory,
// and plays the user over a WebSocket. SetUp() brings up the user service and then the hub; each
// test starts the agent, after the fake model if it uses one, and connects the user before the
// first say(). say() and reply() share the queue `early`, because pieces of an answer can overtake
// the acknowledgement that say() waits for. recorded() looks past the socket at the session file
// the hub wrote.
class ExampleAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "s3cret"})) << ums.failure();
    dir.write("channels/default.yaml", "secretary:\n  enabled: true\n  compression_threshold: 100000\n");
    // The user service must be running by now, since the port it listens on goes into this
    // configuration.
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [demo-key]\nchannel_config_dir: channels\n");
    startHub();
  }
  void startHub() {
    // The new process is constructed before the assignment destroys the old one, so on a restart
    // the earlier hub must have exited already, or both would want the same port.
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
  }
  // Starts the agent (with the model's settings, if any) and waits until it has joined.
  void startAgent(const std::vector<std::string>& model = {}) {
    std::vector<std::string> args{"--port", std::to_string(port), "--key", "demo-key"};
    // With no model settings nothing is appended, and the agent answers with its demo reply.
    args.insert(args.end(), model.begin(), model.end());
    agent = std::make_unique<Process>(HALYX_EXAMPLE_AGENT_BINARY, args, dir.path());
    ASSERT_TRUE(agent->waitForOutput("joined")) << agent->out() << agent->err();
  }
  void connectHuman() {
    human = WsClient::connect(port, "/ws", {"Cookie: t=" + ums.signIn("ann", "s3cret")});
    ASSERT_TRUE(human);
    // Drops the first message the hub sends, so that the join below is answered on a stream read
    // from a known point.
    human->receive();
    human->send(R"({"type":"join","channel":"general"})");
    ASSERT_TRUE(human->receiveContaining(R"("type":"join")"));
  }
  // Sends a chat message; returns the session.
  std::string say(const std::string& text, const std::string& session = "") {
    // The text is pasted into the JSON unescaped, so it must hold no quotes or backslashes. An
    // empty session leaves "session_id" out, and the hub's acknowledgement then names the session.
    human->send(R"({"channel":"#user_1",)" + (session.empty() ? "" : R"("session_id":")" + session + R"(",)") +
                R"("payload":{"type":"chat","data":{"content":")" + text + R"(","role":"user"}}})");
    // Nothing is read in this case, so whatever the hub sends next is left for nextChat().
    if (!session.empty()) return session;
    // The acknowledgement comes once the message is recorded, perhaps after the reply began.
    while (auto m = human->receive()) {
      if (m->find("message_ack") != std::string::npos) return std::string(bj::parse(*m).at("session_id").as_string());
      early.push_back(*m);
    }
    // This failure does not end the test; the caller goes on with an empty session.
    ADD_FAILURE() << "no acknowledgement";
    return "";
  }
  // The next chat message: those that came before the acknowledgement first.
  std::optional<std::string> nextChat(std::chrono::milliseconds timeout) {
    while (!early.empty()) {
      std::string m = std::move(early.front());
      early.pop_front();
      // Queued messages of other kinds are dropped here, just as receiveContaining() passes over
      // them on the socket.
      if (m.find("\"chat\"") != std::string::npos) return m;
    }
    return human->receiveContaining("\"chat\"", timeout);
  }
  // If `finished` is still false, the wait for a message ran out and the other fields hold what
  // had come by then.
  struct Reply {
    std::vector<std::string> statuses;  // of every chat message, in order
    std::vector<int64_t> indexes;       // of the "reply" pieces
    std::string text;                   // the pieces joined
    bool finished = false;
  };
  // The messages of one reply up to its "finished"; `stop` is sent after the first piece.
  Reply reply(const std::string& stopSession = "") {
    Reply r;
    for (;;) {
      // The 15 s apply to each message, not to the whole reply, so a slow but steady stream does
      // not time out.
      auto m = nextChat(15s);
      if (!m) return r;
      auto data = bj::parse(*m).at("payload").at("data");
      std::string status(data.at("status").as_string());
      r.statuses.push_back(status);
      if (status == "finished") {
        r.finished = true;
        return r;
      }
      // Other statuses, such as "thinking", are noted in `statuses` but add nothing to the text or
      // the indexes.
      if (status != "reply") continue;
      r.text += data.at("content").as_string();
      r.indexes.push_back(data.at("index").to_number<int64_t>());
      // The size is 1 only once, so a single stop is sent. The loop then reads on, collecting
      // pieces already on their way, until "finished" confirms the end.
      if (r.indexes.size() == 1 && !stopSession.empty())
        human->send(R"({"type":"stop_stream","channel":"#user_1","session_id":")" + stopSession +
                    R"(","payload":{"type":"stop_stream","data":{"reason":"user_requested"}}})");
    }
  }
  // The session's recorded assistant text, once it holds `want` (polled).
  std::string recorded(const std::string& session, const std::string& want) {
    // Kept outside the polling so that a timeout returns the last text seen, which the caller's
    // EXPECT_EQ then shows beside the wanted one.
    std::string last;
    waitUntil([&] {
      auto doc = storage::decodeSessionFile(dir.read("data/messages/#user_1/" + session + ".json"));
      if (!doc) return false;
      // There is no break, so the latest assistant message wins when the session holds several
      // answers.
      for (const auto& m : doc->messages)
        if (m.role == "assistant") last = m.textContent();
      return last == want;
    });
    return last;
  }

  // Members are destroyed in reverse order: the user's socket, the agent and the hub go before the
  // user service, and the directory they work in goes last.
  TempDir dir;
  DevUserService ums;
  FakeLLM llm;
  // Chosen once per test, so a restarted hub listens where the agent tries to reconnect.
  int port = freePort();
  std::unique_ptr<Process> hub, agent;
  std::unique_ptr<WsClient> human;
  std::deque<std::string> early;  // messages that came before an acknowledgement
};

TEST_F(ExampleAgentTest, WithoutAModelTheDemoShowsMarkdownAndStopsWhenAsked) {
  startAgent();
  connectHuman();
  EXPECT_THAT(agent->out(), HasSubstr("answering with the demo reply"));
  std::string session = say("hi there");
  Reply r = reply();
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.statuses.front(), "thinking");
  EXPECT_THAT(r.text, HasSubstr("You said: *hi there*"));
  for (const char* markdown : {"**example agent**", "- replies arrive", "`inline code`", "```sh\n"})
    EXPECT_THAT(r.text, HasSubstr(markdown));
  EXPECT_GT(r.indexes.size(), 10u);
  // Indexes must run 0, 1, 2 and so on; a lost, repeated or swapped piece breaks the match.
  for (size_t i = 0; i < r.indexes.size(); ++i) EXPECT_EQ(r.indexes[i], static_cast<int64_t>(i));
  EXPECT_EQ(recorded(session, r.text), r.text);

  say("again", session);
  // The full reply above is the yardstick: a stop sent after the first piece must leave fewer
  // pieces, yet still end in "finished".
  Reply cut = reply(session);
  ASSERT_TRUE(cut.finished);
  EXPECT_LT(cut.indexes.size(), r.indexes.size());
}

TEST_F(ExampleAgentTest, AModelsStreamedAnswerIsRelayedInOrderAndRecorded) {
  ASSERT_TRUE(llm.start(HALYX_FAKE_LLM_BINARY, dir.path())) << llm.failure();
  const std::string answer = "Streams **arrive** in order, one piece per few words, and the record equals them all.";
  llm.script(R"({"reply":")" + answer + R"(","piece_ms":5})");
  startAgent({"--llm-endpoint", llm.endpoint(), "--llm-key", "sk-secret-key", "--model", "tiny"});
  connectHuman();
  std::string session = say("first question");
  Reply r = reply();
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.text, answer);
  EXPECT_GT(r.indexes.size(), 2u);
  for (size_t i = 0; i < r.indexes.size(); ++i) EXPECT_EQ(r.indexes[i], static_cast<int64_t>(i));
  // Also holds the second question back until the answer is on disk, since the next request is
  // expected to carry it as history.
  EXPECT_EQ(recorded(session, answer), answer);

  // The second question goes with the session's history from the hub.
  say("second question", session);
  ASSERT_TRUE(reply().finished);
  auto requests = llm.requests();
  // Exactly two, so a repeated request for either question fails here.
  ASSERT_EQ(requests.size(), 2u);
  bj::value second = bj::parse(requests[1].at("body").as_string());
  EXPECT_EQ(second.at("stream"), true);
  EXPECT_EQ(second.at("model"), "tiny");
  auto messages = second.at("messages").as_array();
  // Only the first two messages and the last are pinned down; others may stand between them.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], (bj::object{{"role", "user"}, {"content", "first question"}}));
  EXPECT_EQ(messages[1], (bj::object{{"role", "assistant"}, {"content", answer}}));
  EXPECT_EQ(messages.back(), (bj::object{{"role", "user"}, {"content", "second question"}}));
  EXPECT_EQ(requests[0].at("authorization"), "Bearer sk-secret-key");
  // The key is not shown anywhere.
  EXPECT_THAT(agent->out() + agent->err(), ::testing::Not(HasSubstr("sk-secret-key")));
}

TEST_F(ExampleAgentTest, StopEndsTheModelsRequestAndErrorsBecomeAVisibleReply) {
  ASSERT_TRUE(llm.start(HALYX_FAKE_LLM_BINARY, dir.path())) << llm.failure();
  std::string longAnswer;
  for (int i = 0; i < 200; ++i) longAnswer += "word ";
  llm.script(R"({"reply":")" + longAnswer + R"(","piece_ms":50})");
  startAgent({"--llm-endpoint", llm.endpoint(), "--model", "tiny"});
  connectHuman();
  std::string session = say("tell me a long story");
  Reply cut = reply(session);
  ASSERT_TRUE(cut.finished);
  // The whole answer is 200 times 5 characters, 1000 in all, so fewer than 250 may arrive before
  // the stop takes hold.
  EXPECT_LT(cut.text.size(), longAnswer.size() / 4);
  // The service saw the request end before its stream did.
  EXPECT_TRUE(waitUntil([&] {
    auto requests = llm.requests();
    return requests.size() == 1 && requests[0].at("aborted") == true;
  }));

  struct Case {
    std::string script;
    std::string shown;
  };
  // Both cases reuse the stopped session, which shows that it still takes questions. The reply
  // must equal the text shown, with nothing before or after it.
  for (const auto& c : std::vector<Case>{
           {R"({"status":401,"body":"{\"error\":\"bad key\"}"})", "The model service answered 401 Unauthorized"},
           {R"({"body":"data: {not json}\n\n"})", "The model service sent a stream that could not be read"}}) {
    llm.script(c.script);
    say("and now?", session);
    Reply r = reply();
    ASSERT_TRUE(r.finished) << c.shown;
    EXPECT_EQ(r.text, c.shown);
  }
}

TEST_F(ExampleAgentTest, ReconnectsWhenTheHubRestartsAndStopsQuietly) {
  startAgent();
  hub->signal(SIGTERM);
  // The hub must be gone before startHub() is called again, as the new one takes over its port.
  ASSERT_TRUE(hub->wait());
  ASSERT_TRUE(agent->waitForOutput("hub closed the connection; reconnecting in")) << agent->out();
  startHub();
  // The output still holds the "joined" from the first start, so only a second one proves that the
  // agent came back.
  ASSERT_TRUE(waitUntil([&] {
    std::string out = agent->out();
    size_t first = out.find("joined");
    return first != std::string::npos && out.find("joined", first + 1) != std::string::npos;
  }, 20s)) << agent->out();
  // The user connects only now, because a connection made earlier would have been lost with the
  // first hub.
  connectHuman();
  say("still there?");
  EXPECT_TRUE(reply().finished);

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_THAT(agent->out(), HasSubstr("example agent: stopped"));
  // Covers the agent's whole life, so the lost connection must not have been reported on stderr
  // either.
  EXPECT_EQ(agent->err(), "");
}

}  // namespace
}  // namespace halyx::testing
