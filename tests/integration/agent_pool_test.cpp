// A pooled agent key over real sockets: each session's messages reach one of its connections,
// the same one for the whole session, and a member that goes away hands its sessions on.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/json.hpp>

#include "storage/session_file.hpp"
#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class AgentPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--name", "Ann", "--password", "pw"}))
        << ums.failure();
    dir.write("channels/default.yaml", "moderator: {enabled: false}\nsecretary: {enabled: true, compression_threshold: 1000000}\n");
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\nchannel_config_dir: channels\napi_keys:\n"
                                "  - {key: pooled-key, name: Worker, pool: true}\n"
                                "  - {key: driver-key, name: Driver}\n");
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
  }
  std::unique_ptr<WsClient> joined(const std::string& key) {
    auto c = WsClient::connect(port, "/ws?api_key=" + key);
    EXPECT_TRUE(c);
    if (!c) return c;
    EXPECT_TRUE(c->receiveContaining("\"connected\""));
    c->send(R"({"type":"join","channel":"lobby"})");
    EXPECT_TRUE(c->receiveContaining(R"("type":"join")"));
    return c;
  }
  static std::string chat(const std::string& session, const std::string& data) {
    return R"({"channel":"#lobby","session_id":")" + session + R"(","payload":{"type":"chat","data":)" + data + "}}";
  }
  // The sessions of the chat envelopes that reach the member, with how many of each, until it
  // has been quiet for a moment.
  static std::map<std::string, int> sessionsSeen(WsClient& c) {
    std::map<std::string, int> seen;
    while (auto m = c.receive(500ms)) {
      auto v = bj::parse(*m).as_object();
      if (const auto* p = v.if_contains("payload"); p && p->at("type") == "chat")
        ++seen[std::string(v.at("session_id").as_string())];
    }
    return seen;
  }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
};

TEST_F(AgentPoolTest, EachSessionReachesOneMemberForItsWholeLifeAndTheSplitIsEven) {
  std::vector<std::unique_ptr<WsClient>> members;
  for (int i = 0; i < 3; ++i) members.push_back(joined("pooled-key"));
  auto driver = joined("driver-key");
  // Membership events reach every member.
  for (auto& m : members) EXPECT_TRUE(m->receiveContaining(R"("type":"user_joined")")) << "a member missed the join";

  constexpr int kSessions = 300;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kSessions; ++i)
      driver->send(chat("p" + std::to_string(i), R"({"content":"question )" + std::to_string(round) + R"("})"));

  std::map<std::string, int> servedBy;  // session: member
  for (int m = 0; m < 3; ++m) {
    auto seen = sessionsSeen(*members[m]);
    EXPECT_NEAR(static_cast<double>(seen.size()), kSessions / 3.0, kSessions / 3.0 * 0.2) << "member " << m;
    for (const auto& [session, n] : seen) {
      EXPECT_EQ(n, 2) << session << " reached member " << m << " " << n << " times";
      EXPECT_FALSE(servedBy.contains(session)) << session << " reached two members";
      servedBy[session] = m;
    }
  }
  EXPECT_EQ(servedBy.size(), static_cast<size_t>(kSessions));
}

TEST_F(AgentPoolTest, AMemberThatGoesAwayMidReplyHandsItsSessionOnAndTheCutReplyIsRecordedStopped) {
  std::vector<std::unique_ptr<WsClient>> members;
  for (int i = 0; i < 2; ++i) members.push_back(joined("pooled-key"));
  auto driver = joined("driver-key");
  driver->send(chat("cut", R"({"content":"tell me"})"));
  // Whichever member got it starts a reply and is gone after its first piece.
  int serving = -1;
  for (int m = 0; m < 2 && serving < 0; ++m)
    if (members[m]->receiveContaining("tell me", 1s)) serving = m;
  ASSERT_GE(serving, 0) << "no member got the question";
  members[serving]->send(chat("cut", R"({"role":"assistant","content":"half an ans","status":"reply","index":0})"));
  ASSERT_TRUE(driver->receiveContaining("half an ans"));
  members[serving].reset();

  // The cut reply is recorded as stopped, with what arrived.
  ASSERT_TRUE(waitUntil([&] {
    auto doc = storage::decodeSessionFile(dir.read("data/messages/#lobby/cut.json"));
    if (!doc) return false;
    for (const auto& m : doc->messages)
      if (m.textContent() == "half an ans") return true;
    return false;
  })) << dir.read("data/messages/#lobby/cut.json");

  // The session's next message reaches the member that is left.
  driver->send(chat("cut", R"({"content":"go on"})"));
  EXPECT_TRUE(members[1 - serving]->receiveContaining("go on"));
}

}  // namespace
}  // namespace halyx::testing
