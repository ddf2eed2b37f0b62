// Nodes and nats-servers on hosts of their own (network namespaces on one bridge): two nodes
// chat across their hosts; node b cut from every NATS server keeps serving its own members, and
// once the link is back the two nodes chat again.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "support/cluster_nodes.hpp"
#include "support/history_checker.hpp"
#include "support/nats_cluster.hpp"
#include "support/net_hosts.hpp"
#include "support/netns_thread.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class ClusterOnHostsTest : public ClusterTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hosts.failure().empty()) << hosts.failure();
    std::vector<NatsHost> natsHosts;
    for (const char* name : {"n0", "n1", "n2"}) natsHosts.push_back({.address = hosts.add(name), .netns = hosts.netns(name)});
    for (const char* name : {"a", "b"}) hosts.add(name);
    ASSERT_TRUE(hosts.failure().empty()) << hosts.failure();
    natsServers = std::make_unique<NatsCluster>(dir, natsHosts);
    ASSERT_TRUE(natsServers->start()) << "the nats-servers on their hosts did not form a JetStream cluster";
    natsUrls = natsServers->urlList();
  }
  // Starts node `id` on the host of that name; its port there.
  int startNodeOnHost(const std::string& id) {
    int p = freePort();
    ports[id] = p;
    dir.write(id + ".yaml", "port: " + std::to_string(p) + "\nname: \"\"\nums: http://127.0.0.1:" + std::to_string(umsPort) +
                                "\napi_keys: [key-a, key-b, key-c]\nlogging: {path: logs-" + id + "}\ncluster: {name: " +
                                clusterName + ", node_id: " + id + ", nats_url: " + natsUrls + "}\n");
    auto args = hosts.runOn(id);
    args.insert(args.end(), {HALYX_BINARY, "-c", id + ".yaml"});
    nodes[id] = std::make_unique<Process>(IP_BINARY, args, dir.path());
    EXPECT_TRUE(insideNetns(hosts.netns(id), [&] { return waitForPort(p); }) && !nodes[id]->wait(0ms)) << nodes[id]->err();
    return p;
  }
  // An agent connected from inside the host to its node, in #room; its participant id in *id.
  std::unique_ptr<WsClient> agentOnHost(const std::string& host, const std::string& key, std::string* id) {
    auto c = insideNetns(hosts.netns(host), [&] { return WsClient::connect(ports[host], "/ws?api_key=" + key); });
    EXPECT_TRUE(c);
    if (!c) return c;
    auto hello = c->receive();
    EXPECT_TRUE(hello);
    if (!hello) return nullptr;
    *id = std::string(bj::parse(*hello).at("data").at("participant_id").as_string());
    c->send(R"({"type":"join","channel":"room","username":"Agent )" + key + R"("})");
    EXPECT_TRUE(c->receiveContaining(R"("type":"join")"));
    return c;
  }

  NetHosts hosts;
  std::unique_ptr<NatsCluster> natsServers;
};

std::string chat(const std::string& content) {
  return R"({"channel":"#room","session_id":"s1","payload":{"type":"chat","data":{"content":")" + content + R"("}}})";
}

// Reads until every one of the messages has come, logging each chat message delivered on the
// way (a repeat among them too); false when one does not come.
bool receiveAll(WsClient& c, ClientLog& log, const std::vector<std::string>& messages) {
  std::set<std::string> waiting(messages.begin(), messages.end());
  while (!waiting.empty()) {
    auto text = c.receive(10s);
    if (!text) return false;
    boost::system::error_code ec;
    bj::value v = bj::parse(*text, ec);
    const auto* payload = !ec && v.is_object() ? v.as_object().if_contains("payload") : nullptr;
    const auto* data = payload && payload->is_object() ? payload->as_object().if_contains("data") : nullptr;
    const auto* content = data && data->is_object() ? data->as_object().if_contains("content") : nullptr;
    if (!content || !content->is_string()) continue;
    log.delivered("s1", std::string(content->as_string()));
    waiting.erase(std::string(content->as_string()));
  }
  return true;
}

TEST_F(ClusterOnHostsTest, ANodeCutFromNatsServesItsOwnMembersAndRejoinsWhenHealed) {
  int a = startNodeOnHost("a"), b = startNodeOnHost("b");
  ASSERT_TRUE(a && b);
  std::string idX, idY, idZ;
  auto x = agentOnHost("a", "key-a", &idX);
  auto y = agentOnHost("b", "key-b", &idY);
  auto z = agentOnHost("b", "key-c", &idZ);
  ASSERT_TRUE(x && y && z);
  // Each node reached NATS over its host's link, not the machine's loopback.
  ASSERT_TRUE(nodeLogGets("a", "through nats://10.77.0.", 15s));
  ASSERT_TRUE(nodeLogGets("a", "cluster: #room has members on node b", 15s));
  ASSERT_TRUE(nodeLogGets("b", "cluster: #room has members on node a", 15s));
  ClientLog xLog(dir.path() / "x.log", "x"), yLog(dir.path() / "y.log", "y"), zLog(dir.path() / "z.log", "z");
  auto send = [](WsClient& c, ClientLog& log, const std::string& m) {
    log.sent("s1", m);
    c.send(chat(m));
  };

  // Across the hosts, both ways.
  std::vector<std::string> fromX, fromY;
  for (int i = 0; i < 10; ++i) send(*x, xLog, fromX.emplace_back("x before " + std::to_string(i)));
  EXPECT_TRUE(receiveAll(*y, yLog, fromX));
  EXPECT_TRUE(receiveAll(*z, zLog, fromX));
  for (int i = 0; i < 10; ++i) send(*y, yLog, fromY.emplace_back("y before " + std::to_string(i)));
  EXPECT_TRUE(receiveAll(*x, xLog, fromY));

  // Node b loses every NATS server; its own members still hear each other.
  ASSERT_TRUE(hosts.cut("b", {"n0", "n1", "n2"})) << hosts.failure();
  ASSERT_TRUE(nodeLogGets("b", "cluster: lost the connection to NATS", 20s));
  std::vector<std::string> during;
  for (int i = 0; i < 10; ++i) send(*y, yLog, during.emplace_back("y during " + std::to_string(i)));
  EXPECT_TRUE(receiveAll(*z, zLog, during));

  // Healed: b is back on a NATS server and the two hosts chat again.
  ASSERT_TRUE(hosts.heal("b")) << hosts.failure();
  ASSERT_TRUE(nodeLogGets("b", "cluster: reconnected to NATS", 20s));
  bool through = false;
  for (int i = 0; i < 100 && !through; ++i) {
    x->send(chat("x probe " + std::to_string(i)));
    through = y->receiveContaining("x probe", 200ms).has_value();
  }
  ASSERT_TRUE(through) << "node a's messages no longer reach node b";
  (void)z->receiveContaining("x probe", 2s);
  std::vector<std::string> after;
  for (int i = 0; i < 10; ++i) send(*x, xLog, after.emplace_back("x after " + std::to_string(i)));
  EXPECT_TRUE(receiveAll(*y, yLog, after));
  EXPECT_TRUE(receiveAll(*z, zLog, after));

  // Nothing delivered twice or out of its sender's order, on either host.
  HistoryReport report = checkHistory({dir.path() / "x.log", dir.path() / "y.log", dir.path() / "z.log"}, {});
  EXPECT_TRUE(report.clean()) << report.summary();
}

}  // namespace
}  // namespace halyx::testing
