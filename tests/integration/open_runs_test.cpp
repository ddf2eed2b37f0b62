// Open-run requests against the real server: a person's second connection that joins mid-reply
// gets the reply so far and the rest live, together exactly the reply; nobody else's sessions are
// answered; a reply that finished or was stopped is gone; a reply past its bound is never kept cut.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/json.hpp>

#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class OpenRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ann is user_1, bob user_2.
    ASSERT_TRUE(ums.addUser(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "bob", "--password", "pw"})) << ums.failure();
  }
  // Recording as `recording` says, the moderator on; `extra` goes into halyx.yaml.
  void start(const std::string& extra = "", bool recording = true) {
    dir.write("channels/default.yaml", std::string("moderator: {enabled: true, strategy: direct}\n") +
                                           (recording ? "secretary: {enabled: true}\n" : ""));
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [key-a]\nname: Echo\nchannel_config_dir: channels\n" + extra);
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
    agent = WsClient::connect(port, "/ws?api_key=key-a");
    ASSERT_TRUE(agent);
    auto hello = agent->receive();
    ASSERT_TRUE(hello);
    agentID = std::string(bj::parse(*hello).at("data").at("participant_id").as_string());
    agent->send(R"({"type":"join","channel":"lobby"})");
    ASSERT_TRUE(agent->receiveContaining(R"("type":"join")"));
    ann = person("ann");
    ASSERT_TRUE(ann);
    ASSERT_TRUE(agent->receiveContaining("user_joined"));
  }
  // A failed case shows what the server logged about open runs.
  void TearDown() override {
    if (!HasFailure()) return;
    std::string log = dir.read("logs/log");
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      if (std::string_view line(log.data() + at, end - at); line.find("open_runs") != std::string_view::npos || line.find("OpenRuns") != std::string_view::npos)
        std::cout << line << "\n";
  }
  // A connection of the person, joined to its own channel.
  std::unique_ptr<WsClient> person(const std::string& login) {
    auto c = WsClient::connect(port, "/ws", {"Cookie: t=" + ums.signIn(login, "pw")});
    EXPECT_TRUE(c);
    if (!c) return c;
    c->receive();
    c->send(R"({"type":"join","channel":"general"})");
    EXPECT_TRUE(c->receiveContaining(R"("type":"join")"));
    return c;
  }
  std::string ask(const std::string& text) {
    ann->send(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":")" + text + R"("}}})");
    auto ack = ann->receiveContaining("message_ack");
    EXPECT_TRUE(ack);
    EXPECT_TRUE(agent->receiveContaining(text));
    return ack ? std::string(bj::parse(*ack).at("session_id").as_string()) : "";
  }
  static std::string chat(const std::string& session, const std::string& data) {
    return R"({"channel":"#user_1","session_id":")" + session + R"(","payload":{"type":"chat","data":)" + data + "}}";
  }
  static std::string piece(const std::string& session, int index, const std::string& text) {
    return chat(session, R"({"status":"reply","role":"assistant","index":)" + std::to_string(index) + R"(,"content":")" + text +
                             R"("})");
  }
  static std::string word(int i) { return "w" + std::to_string(i) + " "; }
  static std::string request(const std::string& channel, const std::string& session) {
    return R"({"channel":")" + channel + R"(","payload":{"type":"request_open_runs","data":{"session_id":")" + session +
           R"("}}})";
  }
  // The answer to the client's request, parsed; null when none came.
  static bj::value answer(WsClient& c, const std::string& channel, const std::string& session) {
    c.send(request(channel, session));
    auto a = c.receiveContaining(R"("type":"open_runs")");
    EXPECT_TRUE(a) << "no answer to " << request(channel, session);
    return a ? bj::parse(*a) : bj::parse(R"({"payload":{"data":{"runs":["none"]}}})");
  }
  static const bj::array& runsOf(const bj::value& a) { return a.at("payload").at("data").at("runs").as_array(); }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
  std::unique_ptr<WsClient> agent, ann;
  std::string agentID;
};

// The text of each piece's data as the envelope carrying it was written.
std::string dataText(const std::string& envelope) {
  constexpr std::string_view kMarker = R"(,"payload":{"type":"chat","data":)";
  size_t at = envelope.find(kMarker);
  if (at == std::string::npos) return "";
  at += kMarker.size();
  return envelope.substr(at, envelope.size() - at - 2);
}

std::string text(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : bj::serialize(v); }

class OpenRunsResumeTest : public OpenRunsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OpenRunsResumeTest, ASecondConnectionJoiningMidReplyGetsTheWholeReplyExactlyOnce) {
  {
    ASSERT_NO_FATAL_FAILURE(start("", GetParam()));
    std::string session = ask("a long one");
    constexpr int kBefore = 30, kAll = 300;
    std::map<int, std::string> delivered;  // index: the data as the first connection got it
    for (int i = 0; i < kBefore; ++i) agent->send(piece(session, i, word(i)));
    for (int i = 0; i < kBefore; ++i) {
      auto m = ann->receiveContaining(R"("status":"reply")");
      ASSERT_TRUE(m) << i;
      delivered[static_cast<int>(bj::parse(*m).at("payload").at("data").at("index").as_int64())] = dataText(*m);
    }

    // More streams while the second connection asks; the rest only after its answer came, so
    // that some pieces surely reach it live.
    auto again = person("ann");
    ASSERT_TRUE(again);
    constexpr int kDuring = 150;
    std::thread during([&] {
      for (int i = kBefore; i < kDuring; ++i) agent->send(piece(session, i, word(i)));
    });
    again->send(request("#user_1", session));
    std::map<int64_t, std::string> shown;  // what the page would show, by index
    std::optional<bj::value> snapshot;
    size_t live = 0;
    for (bool done = false; !done;) {
      auto m = again->receive();
      if (!m) break;
      bj::value v = bj::parse(*m);
      const auto* payload = v.as_object().if_contains("payload");
      std::string type = payload ? std::string(payload->at("type").as_string()) : "";
      if (type == "open_runs") {
        snapshot = v;
        for (const auto& run : runsOf(v))
          for (const auto& p : run.at("pieces").as_array())
            shown.try_emplace(p.at("index").as_int64(), text(p.at("content")));
        during.join();
        for (int i = kDuring; i < kAll; ++i) agent->send(piece(session, i, word(i)));
        agent->send(chat(session, R"({"content":"","status":"finished"})"));
      } else if (type == "chat") {
        const auto& data = payload->at("data");
        if (text(data.at("status")) == "finished") done = true;
        if (text(data.at("status")) != "reply") continue;
        ++live;
        shown.try_emplace(data.at("index").as_int64(), text(data.at("content")));
      }
    }
    if (during.joinable()) during.join();
    ASSERT_TRUE(snapshot) << "no answer";
    const auto& a = snapshot->as_object();
    EXPECT_EQ(text(a.at("from")), "parlora");
    EXPECT_EQ(text(a.at("channel")), "#user_1");
    EXPECT_EQ(text(a.at("session_id")), session);
    EXPECT_EQ(text(a.at("to")), R"(["user_1"])");
    EXPECT_EQ(text(a.at("payload").at("data").at("session_id")), session);
    ASSERT_EQ(runsOf(*snapshot).size(), 1u);
    const auto& run = runsOf(*snapshot)[0];
    EXPECT_EQ(text(run.at("from")), agentID);
    EXPECT_EQ(text(run.at("from_username")), "Echo");
    // Every piece delivered before the request is in the answer, exactly as it was delivered.
    const auto& pieces = run.at("pieces").as_array();
    ASSERT_GE(pieces.size(), static_cast<size_t>(kBefore));
    for (int i = 0; i < kBefore; ++i) EXPECT_EQ(bj::serialize(pieces[i]), delivered[i]) << i;
    for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].at("index").as_int64(), static_cast<int64_t>(i));
    EXPECT_GE(live, static_cast<size_t>(kAll - kDuring));

    std::string whole, expected;
    for (const auto& [index, text] : shown) whole += text;
    for (int i = 0; i < kAll; ++i) expected += word(i);
    EXPECT_EQ(whole, expected);
    // The run ended with its "finished": nothing is open any more.
    EXPECT_TRUE(runsOf(answer(*again, "#user_1", session)).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(RecordedOrNot, OpenRunsResumeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Recorded" : "NotRecorded"; });

TEST_F(OpenRunsTest, NobodyElseIsAnsweredAndRequestsShareTheHistoryWindow) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string session = ask("mine");
  agent->send(piece(session, 0, "secret"));
  ASSERT_TRUE(ann->receiveContaining("secret"));

  auto bob = person("bob");
  ASSERT_TRUE(bob);
  // Another person's channel: no answer at all.
  bob->send(request("#user_1", session));
  EXPECT_TRUE(bob->silentFor(500ms));
  EXPECT_TRUE(logGets(dir, "handleRequestOpenRuns: user_2 is not a member of #user_1"));
  // Ann's session asked for under bob's own channel: nothing streams there.
  EXPECT_TRUE(runsOf(answer(*bob, "#user_2", session)).empty());
  // The agent is a member of ann's channel and sees the reply.
  ASSERT_EQ(runsOf(answer(*agent, "#user_1", session)).size(), 1u);
  // Without a session or channel: no answer.
  ann->send(R"({"channel":"#user_1","payload":{"type":"request_open_runs","data":{}}})");
  ann->send(R"({"payload":{"type":"request_open_runs","data":{"session_id":")" + session + R"("}}})");
  EXPECT_FALSE(ann->receiveContaining("open_runs", 500ms));

  // Two requests of ann counted above; eight more pass, the next is refused.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(runsOf(answer(*ann, "#user_1", session)).size(), 1u) << i;
  ann->send(request("#user_1", session));
  auto refused = ann->receiveContaining(R"("type":"error")");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("RATE_LIMITED"), std::string::npos) << *refused;
}

TEST_F(OpenRunsTest, ARunThatFinishedOrWasStoppedIsGone) {
  // A small reply bound: the third case passes it.
  ASSERT_NO_FATAL_FAILURE(start("limits:\n  reply_bytes: 100\n"));
  auto opened = [&](const std::string& question) {
    std::string session = ask(question);
    for (int i = 0; i < 3; ++i) agent->send(piece(session, i, word(i)));
    EXPECT_TRUE(ann->receiveContaining(R"("index":2)"));
    EXPECT_EQ(runsOf(answer(*ann, "#user_1", session)).size(), 1u) << question;
    return session;
  };
  // An error ends it like "finished".
  std::string failed = opened("one");
  agent->send(chat(failed, R"({"content":"boom","status":"error"})"));
  ASSERT_TRUE(ann->receiveContaining("boom"));
  EXPECT_TRUE(runsOf(answer(*ann, "#user_1", failed)).empty());

  // Stopped by the person: gone, and the pieces that still come do not bring half of it back.
  std::string stopped = opened("two");
  ann->send(R"({"type":"stop_stream","channel":"#user_1","session_id":")" + stopped +
            R"(","payload":{"type":"stop_stream","data":{"reason":"user_requested"}}})");
  ASSERT_TRUE(agent->receiveContaining("user_requested"));
  EXPECT_TRUE(runsOf(answer(*ann, "#user_1", stopped)).empty());
  agent->send(piece(stopped, 3, "late"));
  ASSERT_TRUE(ann->receiveContaining("late"));
  EXPECT_TRUE(runsOf(answer(*ann, "#user_1", stopped)).empty());
  agent->send(chat(stopped, R"({"content":"","status":"finished"})"));

  // Past the reply bound: stopped there, never kept cut.
  std::string large = opened("three");
  agent->send(piece(large, 3, std::string(100, 'x')));
  ASSERT_TRUE(agent->receiveContaining("REPLY_TOO_LARGE"));
  EXPECT_TRUE(runsOf(answer(*ann, "#user_1", large)).empty());

  // Its agent gone.
  std::string orphaned = opened("four");
  agent->close();
  ASSERT_TRUE(ann->receiveContaining("user_left"));
  EXPECT_TRUE(runsOf(answer(*ann, "#user_1", orphaned)).empty());
}

}  // namespace
}  // namespace halyx::testing
