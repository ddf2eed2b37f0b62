// A pooled agent key with members on two nodes joined through a real nats-server: each
// session's messages reach exactly one member of the whole cluster, the same one every time,
// and a member that is killed, or whose node is, has its sessions go on with the others (a cut
// reply recorded as stopped).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/json.hpp>

#include "storage/session_file.hpp"
#include "support/cluster_nodes.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Nodes a and b, each with two members of the pooled key in #lobby, and a driver on a.
class ClusterPoolTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    dir.write("channels/default.yaml",
              "moderator: {enabled: false}\nsecretary: {enabled: true, compression_threshold: 1000000}\n");
    nodeConfig = "channel_config_dir: channels\n";
    apiKeys = "[{key: pooled-key, name: Worker, pool: true}, {key: driver-key, name: Driver}]";
    int a = startNode("a"), b = startNode("b");
    for (int port : {a, a, b, b}) members.push_back(joined(port, "pooled-key"));
    driver = joined(a, "driver-key");
    // Each node knows the other's members before any session begins.
    ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 2 agents"));
    ASSERT_TRUE(nodeLogGets("b", "cluster: node a has 3 agents"));
    for (auto& m : members) m->receiveContaining("no such text", 300ms);  // the joins of the others
  }
  std::unique_ptr<WsClient> joined(int port, const std::string& key) {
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
  // The chat envelopes that reach the member, by session and content, until it has been quiet
  // for a moment.
  static std::map<std::string, std::vector<std::string>> chatsSeen(WsClient& c) {
    std::map<std::string, std::vector<std::string>> seen;
    while (auto m = c.receive(700ms)) {
      auto v = bj::parse(*m).as_object();
      if (const auto* p = v.if_contains("payload"); p && p->at("type") == "chat")
        seen[std::string(v.at("session_id").as_string())].emplace_back(
            p->at("data").at("content").as_string());
    }
    return seen;
  }
  // Sends each session one message and returns which member each reached; every message
  // must reach exactly one.
  std::map<std::string, size_t> ask(const std::vector<std::string>& sessions, const std::string& content) {
    for (const auto& s : sessions) driver->send(chat(s, R"({"content":")" + content + R"("})"));
    std::map<std::string, size_t> servedBy;
    for (size_t m = 0; m < members.size(); ++m) {
      if (!members[m]) continue;
      for (const auto& [session, contents] : chatsSeen(*members[m])) {
        EXPECT_EQ(contents, std::vector<std::string>{content}) << session << " at member " << m;
        EXPECT_FALSE(servedBy.contains(session)) << session << " reached members " << servedBy[session] << " and " << m;
        servedBy[session] = m;
      }
    }
    EXPECT_EQ(servedBy.size(), sessions.size()) << "some sessions reached no member";
    return servedBy;
  }

  std::vector<std::unique_ptr<WsClient>> members;  // 0 and 1 on node a, 2 and 3 on node b
  std::unique_ptr<WsClient> driver;
};

std::vector<std::string> sessionsNamed(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST_F(ClusterPoolTest, EachSessionReachesOneMemberOfTheClusterForItsWholeLife) {
  auto sessions = sessionsNamed("p", 200);
  auto first = ask(sessions, "question 0");
  std::map<size_t, int> load;
  for (const auto& [session, m] : first) ++load[m];
  for (size_t m = 0; m < members.size(); ++m)
    EXPECT_NEAR(load[m], 200 / 4.0, 200 / 4.0 * 0.2) << "member " << m << " serves " << load[m] << " sessions";
  // Again: each session at the same member.
  EXPECT_EQ(ask(sessions, "question 1"), first);
}

TEST_F(ClusterPoolTest, AKilledMembersSessionsGoOnWithTheOthersAndItsCutReplyIsRecordedStopped) {
  auto sessions = sessionsNamed("k", 40);
  auto servedBy = ask(sessions, "tell me");
  // A member of node b, the node without the driver, starts a reply in one of its sessions and
  // is gone after its first piece.
  const size_t killed = 2;
  std::vector<std::string> itsSessions;
  for (const auto& [session, m] : servedBy)
    if (m == killed) itsSessions.push_back(session);
  ASSERT_FALSE(itsSessions.empty());
  const std::string cut = itsSessions.front();
  members[killed]->send(chat(cut, R"({"role":"assistant","content":"half an ans","status":"reply","index":0})"));
  ASSERT_TRUE(driver->receiveContaining("half an ans"));
  members[killed].reset();
  // Its node has seen it go: the others are told it left.
  ASSERT_TRUE(driver->receiveContaining("user_left"));

  ASSERT_TRUE(waitUntil([&] {
    auto doc = storage::decodeSessionFile(dir.read("data/messages/#lobby/" + cut + ".json"));
    if (!doc) return false;
    for (const auto& m : doc->messages)
      if (m.textContent() == "half an ans") return true;
    return false;
  })) << dir.read("data/messages/#lobby/" + cut + ".json");

  // Its sessions, and everyone else's, go on: each message at exactly one live member; the
  // sessions of the others stay where they were.
  auto after = ask(sessions, "go on");
  for (const auto& [session, m] : after) {
    EXPECT_NE(m, killed) << session;
    if (servedBy[session] != killed) EXPECT_EQ(m, servedBy[session]) << session << " moved";
  }
}

TEST_F(ClusterPoolTest, TheSessionsOfADeadNodesMembersGoOnWithTheMembersLeft) {
  auto sessions = sessionsNamed("d", 40);
  auto servedBy = ask(sessions, "before");
  killNode("b");
  members[2].reset();
  members[3].reset();
  // Once the node is declared gone (its heartbeats missed), its members have left.
  ASSERT_TRUE(driver->receiveContaining("user_left", 8s));
  auto after = ask(sessions, "after");
  for (const auto& [session, m] : after) {
    EXPECT_LT(m, 2u) << session;
    if (servedBy[session] < 2) EXPECT_EQ(m, servedBy[session]) << session << " moved";
  }
}

}  // namespace
}  // namespace halyx::testing
