// A cluster node with sessions in PostgreSQL that reaches neither NATS nor PostgreSQL for the
// configured time closes its clients with 1012 and refuses new ones until it reaches either
// again; one that loses only NATS keeps its clients.
#include <gtest/gtest.h>

#include "support/cluster_nodes.hpp"
#include "support/postgres.hpp"

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;

class ClusterCutOffTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(pg.ok()) << pg.failure();
    ASSERT_TRUE(pg.createDatabase("cutoff")) << pg.failure();
    ::setenv("HALYX_TEST_PG_PASSWORD", PostgresServer::kPassword, 1);
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
    umsPort = ums.port();
    nodeConfig = "database:\n  url: \"" + pg.url("cutoff") +
                 "?sslmode=disable&connect_timeout=2\"\n  pool: 4\n  password: \"${HALYX_TEST_PG_PASSWORD}\"\n";
  }
  // Whether an agent's upgrade is refused with 503 and the cut-off text (one accepted is closed
  // again at once).
  bool refused(int port) {
    std::string failure;
    auto c = WsClient::connect(port, "/ws?api_key=key-a", {}, &failure);
    bool cutOff = !c && failure.starts_with("503 node cut off from the cluster");
    if (!cutOff) lastAnswer = c ? "accepted" : failure;
    return cutOff;
  }

  PostgresServer pg;
  DevUserService ums;
  std::string lastAnswer;  // of the last upgrade that was not refused as cut off
};

// Either one back is enough: each case brings back one of them (PostgreSQL or NATS) first.
class ClusterCutOffReturnTest : public ClusterCutOffTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClusterCutOffReturnTest, NodeReachingNeitherClosesWith1012UntilOneIsBack) {
  const bool postgresFirst = GetParam();
  int port = startNode("n1");
  auto ann = annOn(port, ums);
  ASSERT_TRUE(ann);
  auto agent = joinedClient(port, "/ws?api_key=key-b", "general");
  ASSERT_TRUE(agent);

  nats.kill();
  pg.stop();
  // The product's own 5 s, then a few seconds to see both gone and close.
  auto closed = ann->closedWith(15s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1012) << closed->second;
  EXPECT_FALSE(closed->second.empty());
  auto agentClosed = agent->closedWith(5s);
  ASSERT_TRUE(agentClosed);
  EXPECT_EQ(agentClosed->first, 1012);
  EXPECT_TRUE(refused(port)) << lastAnswer;
  EXPECT_TRUE(nodeLogGets("n1", "neither NATS nor PostgreSQL reachable"));

  if (postgresFirst) ASSERT_TRUE(pg.start()) << pg.failure();
  else ASSERT_TRUE(nats.start());
  EXPECT_TRUE(waitUntil([&] { return !refused(port); }, 15s));
  EXPECT_EQ(lastAnswer, "accepted");
  EXPECT_TRUE(nodeLogGets("n1", "reachable again: accepting connections"));
  auto back = joinedClient(port, "/ws?api_key=key-b", "general");
  EXPECT_TRUE(back);
  if (postgresFirst) ASSERT_TRUE(nats.start());
  else ASSERT_TRUE(pg.start()) << pg.failure();
}

INSTANTIATE_TEST_SUITE_P(ClusterCutOff, ClusterCutOffReturnTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PostgresFirst" : "NatsFirst"; });

TEST_F(ClusterCutOffTest, NodeLosingOnlyNatsKeepsItsClients) {
  int port = startNode("n1");
  auto ann = annOn(port, ums);
  ASSERT_TRUE(ann);
  nats.kill();
  // The node notices NATS gone (its readiness says so), then stays serving past the cut-off time.
  auto readyText = [&] { return fetch(port, "GET", "/ready").body; };
  ASSERT_TRUE(waitUntil([&] { return readyText().find("NATS disconnected") != std::string::npos; }, 10s))
      << readyText();
  // Past the cut-off time (5 s from the moment NATS went) and a few of its rounds.
  EXPECT_FALSE(ann->closedWith(7s)) << "closed although PostgreSQL answers";
  EXPECT_FALSE(refused(port));
  auto second = joinedClient(port, "/ws?api_key=key-b", "general");
  EXPECT_TRUE(second);
  ASSERT_TRUE(nats.start());
}

}  // namespace
}  // namespace halyx::testing
