// halyx nodes joined through a NATS server, all sharing one working directory (so one data/ and
// one database), each with its own configuration, port and log folder: logs-<node>/.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nats.start()) << "nats-server did not start"; }
  // A failed case shows what each node logged about the cluster.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& [id, port] : ports) {
      std::string log = readFile(dir.path() / ("logs-" + id) / "log");
      for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        if (std::string_view line(log.data() + at, end - at); line.find("cluster") != std::string_view::npos)
          std::cout << "node " << id << ": " << line << "\n";
    }
  }
  // Starts node `id` (agent keys apiKeys: key-a, key-b and key-c unless changed; the user service at
  // umsPort); returns its port.
  int startNode(const std::string& id) {
    int p = freePort();
    ports[id] = p;
    dir.write(id + ".yaml", "port: " + std::to_string(p) + "\nname: \"\"\nums: http://127.0.0.1:" +
                                std::to_string(umsPort) + "\napi_keys: " + apiKeys + "\nlogging: {path: logs-" + id +
                                "}\ncluster: {name: " + clusterName + ", node_id: " + id + ", nats_url: " + natsUrlSetting() +
                                clusterOptions + "}\n" +
                                nodeConfig);
    nodes[id] = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", id + ".yaml"}, dir.path());
    // Listening, and the node itself: not another test's server that took the port meanwhile.
    EXPECT_TRUE(waitForPort(p) && !nodes[id]->wait(std::chrono::milliseconds(0))) << nodes[id]->err();
    return p;
  }
  void killNode(const std::string& id) {  // kill -9
    nodes[id]->signal(SIGKILL);
    nodes[id]->wait();
  }
  bool nodeLogGets(const std::string& id, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return waitUntil([&] { return readFile(dir.path() / ("logs-" + id) / "log").find(text) != std::string::npos; }, timeout);
  }

  // The nodes' nats_url: the test's single server unless a test names others.
  std::string natsUrlSetting() const { return natsUrls.empty() ? "\"" + nats.url() + "\"" : natsUrls; }

  TempDir dir;
  std::string natsUrls;        // a YAML list of NATS servers, for a fixture that starts its own
  std::string nodeConfig;      // more lines for every node's halyx.yaml
  std::string apiKeys = "[key-a, key-b, key-c]";  // every node's api_keys
  std::string clusterOptions;  // more settings of its cluster: section (", partitions: 1")
  // A cluster of this test's own: should a server of another test running beside it take a port
  // meant for this one, their nodes still never mix.
  std::string clusterName = "t" + dir.path().filename().string().substr(std::string("halyx-test-").size());
  NatsServer nats{dir};
  int umsPort = freePort();
  std::map<std::string, int> ports;
  std::map<std::string, std::unique_ptr<Process>> nodes;
};

// Ann, just connected as `human`, once she is in her own channel #user_1.
inline std::unique_ptr<WsClient> annJoined(std::unique_ptr<WsClient> human) {
  EXPECT_TRUE(human);
  if (!human) return human;
  human->receive();
  human->send(R"({"type":"join","channel":"general"})");
  EXPECT_TRUE(human->receiveContaining(R"("type":"join","channel":"#user_1")"));
  return human;
}

// Ann, signed in through the user service, on the node at `port`, in her own channel #user_1.
inline std::unique_ptr<WsClient> annOn(int port, DevUserService& ums) {
  return annJoined(WsClient::connect(port, "/ws", {"Cookie: t=" + ums.signIn("ann", "pw")}));
}

// The agent of `key`, just connected as `c`, once it has joined `channel`: its participant id in
// *id, and the join event in *joinEvent when asked for. Null when it did not get that far.
inline std::unique_ptr<WsClient> agentJoined(std::unique_ptr<WsClient> c, const std::string& key,
                                             const std::string& channel, std::string* id,
                                             std::string* joinEvent = nullptr) {
  EXPECT_TRUE(c);
  if (!c) return c;
  auto hello = c->receive();
  EXPECT_TRUE(hello);
  if (!hello) return nullptr;
  *id = std::string(boost::json::parse(*hello).at("data").at("participant_id").as_string());
  c->send(R"({"type":"join","channel":")" + channel + R"(","username":"Agent )" + key + R"("})");
  auto joined = c->receiveContaining(R"("type":"join")");
  EXPECT_TRUE(joined);
  if (joinEvent && joined) *joinEvent = *joined;
  return c;
}

}  // namespace halyx::testing
