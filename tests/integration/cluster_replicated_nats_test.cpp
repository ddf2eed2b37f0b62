// Nodes on a JetStream cluster of three nats-servers, the record stream and the buckets kept in
// three copies: one server killed under load (the one leading the record stream) and started
// again loses, doubles and reorders nothing that was delivered, and the nodes go on through the
// other servers.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "support/cluster_nodes.hpp"
#include "support/dev_user_service.hpp"
#include "support/history_checker.hpp"
#include "support/nats_cluster.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

std::string chatIn(const std::string& channel, const std::string& content, const std::string& session) {
  return R"({"channel":")" + channel + R"(","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":")" +
         content + R"("}}})";
}

// The session and content of a delivered chat message; none for anything else.
std::optional<std::pair<std::string, std::string>> chatOf(const std::string& text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* session = v.as_object().if_contains("session_id");
  const auto* payload = v.as_object().if_contains("payload");
  if (!session || !session->is_string() || !payload || !payload->is_object()) return std::nullopt;
  const auto* data = payload->as_object().if_contains("data");
  const auto* content = data && data->is_object() ? data->as_object().if_contains("content") : nullptr;
  if (!content || !content->is_string()) return std::nullopt;
  return std::pair{std::string(session->as_string()), std::string(content->as_string())};
}

class ClusterOnReplicatedNatsTest : public ClusterTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(natsServers.start()) << "the three nats-servers did not form a JetStream cluster";
    natsUrls = natsServers.urlList();
    umsPort = ums.port();
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  }
  std::unique_ptr<WsClient> annOn(int port) { return testing::annOn(port, ums); }
  std::unique_ptr<WsClient> agentOn(int port) {
    auto c = WsClient::connect(port, "/ws?api_key=key-a");
    EXPECT_TRUE(c && c->receive());
    if (!c) return c;
    c->send(R"({"type":"join","channel":"lobby","username":"Agent"})");
    EXPECT_TRUE(c->receiveContaining(R"("type":"join")"));
    return c;
  }

  NatsCluster natsServers{dir};
  DevUserService ums;
};

TEST_F(ClusterOnReplicatedNatsTest, KillingTheRecordStreamsLeaderUnderLoadLosesNothingDelivered) {
  dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  int a = startNode("a"), b = startNode("b");
  // Ann on a, the agent on b: every message crosses the bus, and is recorded through the stream.
  auto agent = agentOn(b);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 1 agents"));
  auto human = annOn(a);
  ASSERT_TRUE(human);
  ClientLog agentLog(dir.path() / "agent.log", "agent"), annLog(dir.path() / "ann.log", "ann");
  human->send(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":"question"}}})");
  auto question = agent->receiveContaining("question");
  ASSERT_TRUE(question);
  const std::string session = chatOf(*question)->first;
  agentLog.delivered(session, "question");
  annLog.sent(session, "question");

  constexpr int kMessages = 600;
  const std::string last = "m" + std::to_string(kMessages - 1);
  const std::string stream = "halyx_" + clusterName + "_record";
  for (const std::string& copied : {stream, "KV_halyx_" + clusterName, "KV_halyx_" + clusterName + "_partitions"}) {
    EXPECT_EQ(natsServers.copiesOf(copied), 3) << copied;
  }
  std::optional<size_t> leader = natsServers.leaderOf(stream);
  ASSERT_TRUE(leader) << "no server leads " << stream;
  std::thread reader([&] {
    for (;;) {
      auto text = human->receive(10s);
      if (!text) return;
      auto chat = chatOf(*text);
      if (!chat) continue;
      annLog.delivered(chat->first, chat->second);
      if (chat->second == last) return;
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages / 3) natsServers.kill(*leader);
    if (i == 2 * kMessages / 3) {
      EXPECT_TRUE(natsServers.start(*leader));  // not ASSERT: the reader must be joined
    }
    const std::string m = "m" + std::to_string(i);
    agentLog.sent(session, m);
    agent->send(chatIn("#user_1", m, session));
    if (i % 10 == 9) std::this_thread::sleep_for(50ms);  // in bursts: some are on their way when it goes
  }
  reader.join();

  const auto file = dir.path() / "data/messages/#user_1" / (session + ".json");
  const size_t expected = 1 + kMessages;
  EXPECT_TRUE(waitUntil([&] { return recordedContents(file).size() >= expected; }, 30s)) << recordedContents(file).size();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  HistoryReport report = checkHistory({dir.path() / "agent.log", dir.path() / "ann.log"}, {{session, recordedContents(file)}});
  EXPECT_TRUE(report.clean()) << report.summary();
  // Everything sent reached ann and the recording, though the stream's leader went mid-way.
  EXPECT_EQ(recordedContents(file).size(), expected);
  std::cout << "[ figures  ] " << report.summary();

  // The nodes go on with the server back.
  agent->send(chatIn("#user_1", "after", session));
  EXPECT_TRUE(human->receiveContaining("\"after\"", 10s));
}

// A bucket and the record stream made on three servers keep three copies; killing any one
// server leaves the nodes chatting.
TEST_F(ClusterOnReplicatedNatsTest, EachServerKilledInTurnLeavesTheNodesChatting) {
  int a = startNode("a"), b = startNode("b");
  auto agent = agentOn(b);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 1 agents"));
  auto human = annOn(a);
  ASSERT_TRUE(human);
  human->send(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":"question"}}})");
  auto question = agent->receiveContaining("question");
  ASSERT_TRUE(question);
  const std::string session = chatOf(*question)->first;
  std::string figures;
  for (size_t down = 0; down < natsServers.size(); ++down) {
    natsServers.kill(down);
    const auto killed = std::chrono::steady_clock::now();
    bool through = false;
    for (int i = 0; i < 100 && !through; ++i) {
      agent->send(chatIn("#user_1", "with s" + std::to_string(down) + " down", session));
      through = human->receiveContaining("with s" + std::to_string(down) + " down", 200ms).has_value();
    }
    EXPECT_TRUE(through) << "server " << down << " down";
    figures += " s" + std::to_string(down) + " " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()) +
               " ms;";
    ASSERT_TRUE(natsServers.start(down)) << natsServers.health(down);
  }
  // No node was declared gone meanwhile.
  EXPECT_FALSE(human->receiveContaining("user_left", 2s));
  std::cout << "[ figures  ] a message crossed the nodes, after the server was killed, within:" << figures << "\n";
}

// Every host boots at once: a node that comes up before the NATS servers have chosen their
// JetStream leader waits for it, rather than failing to make its stream and buckets.
class ClusterStartingWithItsNatsServersTest : public ClusterTest {
 protected:
  void SetUp() override { natsUrls = natsServers.urlList(); }
  NatsCluster natsServers{dir};
};

TEST_F(ClusterStartingWithItsNatsServersTest, ANodeStartedWithTheServersJoinsOnceTheyAreReady) {
  ASSERT_TRUE(natsServers.launchAll());
  startNode("a");
  EXPECT_TRUE(nodeLogGets("a", "cluster: node a joined cluster", 30s)) << nodes["a"]->err();
  EXPECT_FALSE(nodes["a"]->wait(0ms)) << nodes["a"]->err();
}

}  // namespace
}  // namespace halyx::testing
