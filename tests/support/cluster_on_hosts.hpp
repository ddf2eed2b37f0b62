// Test support: halyx nodes and nats-servers on hosts of a test's own (network namespaces on one
// bridge, NetHosts): three nats-servers n0..n2 in a JetStream cluster, started with the fixture;
// the nodes, the user service and the clients on hosts the test adds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/cluster_nodes.hpp"
#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/nats_cluster.hpp"
#include "support/net_hosts.hpp"
#include "support/netns_thread.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {

class ClusterOnHostsTest : public ClusterTest {
 protected:
  void SetUp() override {
    if (!NetHosts::possible()) GTEST_SKIP() << "network namespaces need root";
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
    dir.write(id + ".yaml", "port: " + std::to_string(p) + "\nname: \"\"\nums: http://" + umsHost + ":" + std::to_string(umsPort) +
                                "\napi_keys: " + apiKeys + "\nlogging: {path: logs-" + id + "}\ncluster: {name: " +
                                clusterName + ", node_id: " + id + ", nats_url: " + natsUrls + "}\n" + nodeConfig);
    auto args = hosts.runOn(id);
    args.insert(args.end(), {HALYX_BINARY, "-c", id + ".yaml"});
    nodes[id] = std::make_unique<Process>(IP_BINARY, args, dir.path());
    EXPECT_TRUE(insideNetns(hosts.netns(id), [&] { return waitForPort(p); }) && !nodes[id]->wait(std::chrono::milliseconds(0)))
        << nodes[id]->err();
    return p;
  }
  // An agent connected from inside the host to its node (or the node on `node`), in #room (or
  // #<channel>); its participant id in *id.
  std::unique_ptr<WsClient> agentOnHost(const std::string& host, const std::string& key, std::string* id,
                                        const std::string& node = "", const std::string& channel = "room") {
    const int port = ports[node.empty() ? host : node];
    auto c = insideNetns(hosts.netns(host), [&] { return WsClient::connect(port, "/ws?api_key=" + key); });
    EXPECT_TRUE(c);
    if (!c) return c;
    auto hello = c->receive();
    EXPECT_TRUE(hello);
    if (!hello) return nullptr;
    *id = std::string(boost::json::parse(*hello).at("data").at("participant_id").as_string());
    c->send(R"({"type":"join","channel":")" + channel + R"(","username":"Agent )" + key + R"("})");
    EXPECT_TRUE(c->receiveContaining(R"("type":"join")"));
    return c;
  }

  // The dev user service on a host of its own, u, with its user ann (user_1).
  void startUserService() {
    hosts.add("u");
    ASSERT_TRUE(hosts.failure().empty()) << hosts.failure();
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"}, hosts.netns("u")))
        << ums.failure();
    umsHost = hosts.address("u");
    umsPort = ums.port();
  }
  // Ann, signed in, connected from inside `host` to its node, in her own channel #user_1.
  std::unique_ptr<WsClient> annOnHost(const std::string& host, const std::string& token) {
    auto c = insideNetns(hosts.netns(host), [&] { return WsClient::connect(ports[host], "/ws", {"Cookie: t=" + token}); });
    EXPECT_TRUE(c);
    if (!c) return c;
    c->receive();
    c->send(R"({"type":"join","channel":"general"})");
    EXPECT_TRUE(c->receiveContaining(R"("type":"join","channel":"#user_1")"));
    return c;
  }

  NetHosts hosts;
  std::unique_ptr<NatsCluster> natsServers;
  DevUserService ums;
  std::string umsHost = "127.0.0.1";
};

}  // namespace halyx::testing
