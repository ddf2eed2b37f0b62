// /metrics as operators use it: a real Prometheus scrapes a real server under a short load and
// its HTTP API answers what the load did; the listener serves nothing else and the chat port
// does not serve it; the shipped Grafana dashboard names only series the server serves.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <set>

#include <boost/json.hpp>

#include "support/agent_server.hpp"
#include "support/cluster_nodes.hpp"
#include "support/prometheus.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;

std::string metricsLine(int port) { return "metrics: {listen: \"127.0.0.1:" + std::to_string(port) + "\"}\n"; }

class MonitoringTest : public AgentServerTest {
 protected:
  std::string extraConfig() const override { return "channel_config_dir: channels\n" + metricsLine(metricsPort); }
  void SetUp() override {
    dir.write("channels/default.yaml",
              "moderator: {enabled: true, strategy: direct}\n"
              "secretary: {enabled: true, compression_threshold: 1000000}\n");
    AgentServerTest::SetUp();
    ASSERT_TRUE(waitForPort(metricsPort)) << proc->err();
  }
  int metricsPort = freePort();
};

std::string chat(const std::string& session, const std::string& data) {
  return R"({"channel":"lobby","session_id":")" + session + R"(","payload":{"type":"chat","data":)" + data + "}}";
}

TEST_F(MonitoringTest, MetricsHaveTheirOwnListenerAndNothingElse) {
  HttpReply metrics = fetch(metricsPort, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("# TYPE halyx_deliveries_total counter"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("# TYPE halyx_record_commit_seconds histogram"), std::string::npos);
  // The bus's series only on a cluster.
  EXPECT_EQ(metrics.body.find("halyx_bus_publishes_total") != std::string::npos, onOneNodeClusters());
  // The metrics listener serves only /metrics, and the chat port never serves it.
  for (const char* other : {"/health", "/ready", "/", "/api/sessions"})
    EXPECT_EQ(fetch(metricsPort, "GET", other).status, 404) << other;
  HttpReply onChatPort = fetch(port, "GET", "/metrics");
  EXPECT_EQ(onChatPort.body.find("halyx_"), std::string::npos) << onChatPort.body;
  // /health stays as it was.
  EXPECT_EQ(fetch(port, "GET", "/health").body, "{\"status\":\"ok\"}\n");
}

TEST_F(MonitoringTest, PrometheusScrapesWhatTheLoadDid) {
  Prometheus prometheus(dir, metricsPort);
  ASSERT_TRUE(prometheus.start()) << prometheus.failure();

  auto a = joinedClient(port, "/ws?api_key=key-a", "lobby");
  auto b = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(a && b);
  // A key nobody knows: the user service (not running) is asked and does not answer.
  EXPECT_NE(refusedUpgrade(port, "/ws?api_key=nobody").find("401"), std::string::npos);
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) {
    a->send(chat("s-" + std::to_string(i % 4), R"({"content":"m)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(b->receiveContaining("\"m" + std::to_string(i) + "\"")) << i;
  }
  // An agent's message holds its session's floor until the agent says "finished": a holds the
  // four sessions it spoke in, and s-floor, where b's message is then held.
  a->send(chat("s-floor", R"({"role":"assistant","status":"reply","content":"piece","index":0})"));
  ASSERT_TRUE(b->receiveContaining("piece"));
  EXPECT_TRUE(prometheus.becomes("halyx_floors_held", 5));
  b->send(chat("s-floor", R"({"content":"while a streams"})"));
  ASSERT_TRUE(b->receiveContaining("message_hold"));

  EXPECT_EQ(prometheus.targetHealth(), "up");
  EXPECT_TRUE(prometheus.becomes("halyx_connections{kind=\"agent\"}", 2));
  EXPECT_TRUE(prometheus.becomes("halyx_connections{kind=\"human\"}", 0));
  // The 40 messages and the piece.
  EXPECT_TRUE(prometheus.becomes("halyx_messages_routed_total", kMessages + 1));
  EXPECT_TRUE(prometheus.becomes("halyx_messages_held_total", 1));
  EXPECT_TRUE(prometheus.becomes("halyx_upgrades_refused_total{reason=\"unauthorized\"}", 1));
  EXPECT_TRUE(prometheus.becomes("halyx_user_service_calls_total{outcome=\"error\"}", 1));
  EXPECT_TRUE(prometheus.becomes("halyx_http_requests_total{route=\"/ws\",status_class=\"1xx\"}", 2));
  EXPECT_TRUE(prometheus.becomes("halyx_http_requests_total{route=\"/ws\",status_class=\"4xx\"}", 1));
  // Every one of the 40 is in the index (the piece is kept apart until its reply ends).
  EXPECT_TRUE(prometheus.becomes("halyx_records_written_total", kMessages));
  EXPECT_TRUE(prometheus.becomes("sum(halyx_index_transaction_rows_sum)", kMessages));
  EXPECT_GE(prometheus.value("halyx_record_commit_seconds_count").value_or(0), 1);
  EXPECT_GE(prometheus.value("halyx_disk_flushes_total").value_or(0), 1);
  // b got each of a's messages; both got their own events besides.
  EXPECT_GE(prometheus.value("halyx_deliveries_total").value_or(0), kMessages + 1);
  EXPECT_TRUE(prometheus.becomes("halyx_recording_queue_depth", 0));
  // On a one-node cluster every recorded message went through the record stream.
  if (onOneNodeClusters()) {
    EXPECT_GE(prometheus.value("halyx_bus_publishes_total{kind=\"record\"}").value_or(0), kMessages);
    EXPECT_TRUE(prometheus.becomes("halyx_partitions_held", 8));
    EXPECT_TRUE(prometheus.becomes("halyx_cluster_nodes_seen", 1));
  }

  // The reply ends: the floor is free, the joined reply recorded.
  a->send(chat("s-floor", R"({"role":"assistant","status":"finished","content":"","index":1})"));
  EXPECT_TRUE(prometheus.becomes("halyx_floors_held", 4));
  EXPECT_TRUE(prometheus.becomes("halyx_records_written_total", kMessages + 1))
      << prometheus.value("halyx_records_written_total").value_or(-1);
  // a leaves: its floors are freed.
  a->close();
  EXPECT_TRUE(prometheus.becomes("halyx_connections{kind=\"agent\"}", 1))
      << prometheus.value("halyx_connections{kind=\"agent\"}").value_or(-1);
  EXPECT_TRUE(prometheus.becomes("halyx_floors_held", 0));
}

// Every series name in the expressions of the dashboard.
std::set<std::string> dashboardSeries() {
  std::string text = readFile(HALYX_DASHBOARD);
  EXPECT_FALSE(text.empty()) << HALYX_DASHBOARD;
  boost::json::value doc = boost::json::parse(text);
  std::set<std::string> names;
  size_t expressions = 0;
  std::function<void(const boost::json::value&)> walk = [&](const boost::json::value& v) {
    if (v.is_object()) {
      for (const auto& [key, member] : v.as_object()) {
        if (key == "expr" && member.is_string()) {
          ++expressions;
          std::string expr(member.as_string());
          static const std::regex series("halyx_[a-z_]+");
          for (std::sregex_iterator it(expr.begin(), expr.end(), series), end; it != end; ++it) names.insert(it->str());
        } else {
          walk(member);
        }
      }
    } else if (v.is_array()) {
      for (const auto& item : v.as_array()) walk(item);
    }
  };
  walk(doc);
  EXPECT_GE(expressions, 10u);
  return names;
}

// A one-node cluster serves every series, the cluster's too.
class ClusterDashboard : public ClusterTest {};

TEST_F(ClusterDashboard, EveryExpressionNamesASeriesMetricsServes) {
  int metricsPort = freePort();
  nodeConfig = metricsLine(metricsPort);
  startNode("n1");
  ASSERT_TRUE(waitForPort(metricsPort));
  // The names a query can use: each family's, and a histogram's _bucket, _sum and _count.
  std::set<std::string> served;
  std::istringstream text(fetch(metricsPort, "GET", "/metrics").body);
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    std::string hash, type, name, kind;
    if (!(words >> hash >> type >> name >> kind) || hash != "#" || type != "TYPE") continue;
    served.insert(name);
    if (kind == "histogram")
      for (const char* suffix : {"_bucket", "_sum", "_count"}) served.insert(name + suffix);
  }
  ASSERT_TRUE(served.contains("halyx_deliveries_total"));
  std::set<std::string> names = dashboardSeries();
  for (const std::string& name : names) EXPECT_TRUE(served.contains(name)) << name << " is not served";
  for (const char* cluster : {"halyx_bus_publishes_total", "halyx_partitions_held", "halyx_cluster_nodes_seen"})
    EXPECT_TRUE(names.contains(cluster)) << cluster << " is not on the dashboard";
}

}  // namespace
}  // namespace halyx::testing
