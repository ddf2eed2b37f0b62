// Two cluster nodes that share no data directory (as on two machines), both on one PostgreSQL
// and one nats-server: what a human did on one node is all there on the other (her sidebar, the
// session's messages over HTTP and WebSocket, the agents' history and a download), and the
// node recording a session can be killed mid-burst without a message lost or stored twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/postgres_suite.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string chat(const std::string& session, const std::string& data) {
  return R"({"channel":"#user_1",)" + (session.empty() ? "" : R"("session_id":")" + session + R"(",)") +
         R"("payload":{"type":"chat","data":)" + data + "}}";
}

class ClusterOnPostgresTest : public PostgresSuite {
 protected:
  void SetUp() override {
    database = createTestDatabase("k_");
    ASSERT_FALSE(HasFailure());
    ::setenv("HALYX_TEST_PG_PASSWORD", PostgresServer::kPassword, 1);
    ASSERT_TRUE(nats.start()) << "nats-server did not start";
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, shared.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  }

  // Starts node `id` in a directory of its own; its port.
  int startNode(const std::string& id, TempDir& home) {
    int port = freePort();
    home.write("channels/default.yaml", "secretary:\n  enabled: true\n");
    home.write("halyx.yaml", "port: " + std::to_string(port) + "\nname: \"\"\nums: http://127.0.0.1:" +
                                 std::to_string(ums.port()) + "\napi_keys: [key-a]\nchannel_config_dir: channels\n" +
                                 "logging: {path: logs}\ncluster: {name: " + clusterName + ", node_id: " + id +
                                 ", nats_url: \"" + nats.url() + "\"" + clusterOptions + "}\ndatabase:\n  url: \"" + server->url(database) +
                                 "?sslmode=disable\"\n  pool: 4\n  password: \"${HALYX_TEST_PG_PASSWORD}\"\n");
    nodes[id] = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, home.path());
    EXPECT_TRUE(waitForPort(port) && !nodes[id]->wait(0ms)) << nodes[id]->err();
    return port;
  }

  bool nodeLogGets(TempDir& home, const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return waitUntil([&] { return readFile(home.path() / "logs/log").find(text) != std::string::npos; }, timeout);
  }
  // The contents of the session's messages as the agents' history on the node at `port` gives them.
  static std::vector<std::string> recorded(int port, const std::string& session) {
    std::vector<std::string> out;
    auto r = fetch(port, "GET", "/api/history/%23user_1/" + session + "?api_key=key-a");
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (ec || !v.is_object()) return out;
    const bj::value* data = v.get_object().if_contains("data");
    const bj::value* list = data && data->is_object() ? data->get_object().if_contains("messages") : nullptr;
    if (!list || !list->is_array()) return out;
    for (const auto& m : list->get_array()) out.emplace_back(m.at("content").as_string());
    return out;
  }

  std::string clusterOptions;  // more settings of the cluster: section
  std::string database;
  TempDir shared, homeA, homeB;  // the nats-server's and user service's; node a's; node b's
  std::string clusterName = "p" + shared.path().filename().string().substr(std::string("halyx-test-").size());
  NatsServer nats{shared};
  DevUserService ums;
  std::map<std::string, std::unique_ptr<Process>> nodes;
};

TEST_F(ClusterOnPostgresTest, WhatAHumanDidOnOneNodeIsAllThereOnAnotherWithNoSharedDirectory) {
  const int a = startNode("a", homeA);
  const int b = startNode("b", homeB);
  const std::string token = ums.signIn("ann", "pw");
  const std::string cookie = "Cookie: t=" + token;

  // On node a: an agent answers Ann in streamed pieces; she uploads a file.
  auto agent = joinedClient(a, "/ws?api_key=key-a", "lobby");
  auto human = WsClient::connect(a, "/ws", {cookie});
  ASSERT_TRUE(agent && human);
  human->receive();
  human->send(R"({"type":"join","channel":"general"})");
  ASSERT_TRUE(human->receiveContaining("#user_1"));
  ASSERT_TRUE(agent->receiveContaining("user_joined"));
  human->send(chat("", R"({"content":"where to next?"})"));
  auto ack = human->receiveContaining("message_ack");
  ASSERT_TRUE(ack);
  const std::string session(bj::parse(*ack).at("session_id").as_string());
  ASSERT_TRUE(agent->receiveContaining("where to next?"));
  for (int i = 0; i < 3; ++i)
    agent->send(chat(session, R"({"content":"north )" + std::to_string(i) + R"( ","status":"reply","index":)" +
                                  std::to_string(i) + "}"));
  agent->send(chat(session, R"({"content":"","status":"finished"})"));
  ASSERT_TRUE(human->receiveContaining(R"("status":"finished")"));
  auto uploaded = fetch(a, "POST", "/api/files/upload", {"Content-Type: multipart/form-data; boundary=B0und"},
                        "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\nsome notes\r\n--B0und--\r\n");
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string download(bj::parse(uploaded.body).at("data").at("url").as_string());
  human.reset();

  // Reconnected to node b, whose directory holds none of it.
  const std::string page = "/api/sessions/" + session;
  const std::string agentHistory = "/api/history/%23user_1/" + session + "?api_key=key-a";
  // The reply is recorded once its pieces are joined, a moment after "finished".
  ASSERT_TRUE(waitUntil([&] { return fetch(b, "GET", page, {cookie}).body.find("north 0 north 1 north 2") !=
                                     std::string::npos; },
                        10s))
      << fetch(b, "GET", page, {cookie}).body;
  auto sidebar = fetch(b, "GET", "/api/sessions", {cookie});
  EXPECT_EQ(sidebar.status, 200);
  EXPECT_NE(sidebar.body.find(session), std::string::npos) << sidebar.body;
  EXPECT_NE(sidebar.body.find("where to next?"), std::string::npos) << sidebar.body;  // the title made of it
  auto messages = fetch(b, "GET", page, {cookie});
  EXPECT_EQ(messages.status, 200);
  EXPECT_NE(messages.body.find("where to next?"), std::string::npos) << messages.body;
  auto history = fetch(b, "GET", agentHistory);
  EXPECT_EQ(history.status, 200);
  EXPECT_NE(history.body.find("north 0 north 1 north 2"), std::string::npos) << history.body;
  auto file = fetch(b, "GET", download);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "some notes");
  // Both nodes answer the same.
  for (const std::string& target : {std::string("/api/sessions"), page}) {
    EXPECT_EQ(fetch(a, "GET", target, {cookie}).body, fetch(b, "GET", target, {cookie}).body) << target;
  }
  EXPECT_EQ(fetch(a, "GET", agentHistory).body, history.body);

  auto again = WsClient::connect(b, "/ws", {cookie});
  ASSERT_TRUE(again);
  again->receive();
  again->send(R"({"type":"x","channel":"#user_1","payload":{"type":"request_history","data":{"session_id":")" +
              session + R"("}}})");
  auto reply = again->receiveContaining("history_response");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("where to next?"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("north 0 north 1 north 2"), std::string::npos) << *reply;

  // Nothing of it is in either node's directory.
  for (TempDir* home : {&homeA, &homeB}) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home->path() / "data/messages/#user_1" / (session + ".json"), ec));
  }
}

// The node holding the record stream's only partition is killed in the middle of a burst and of
// a streamed reply: the other node, which shares no directory with it, takes the partition, finds
// the pieces the first one wrote and gets again what was not acknowledged; PostgreSQL keeps each
// message once, in the order sent, and the reply whole.
TEST_F(ClusterOnPostgresTest, KillingTheRecordingNodeMidBurstLosesAndRepeatsNothing) {
  clusterOptions = ", partitions: 1";
  startNode("a", homeA);
  ASSERT_TRUE(nodeLogGets(homeA, "cluster: node a records partition 0 of the record stream"));
  const int b = startNode("b", homeB);
  const std::string cookie = "Cookie: t=" + ums.signIn("ann", "pw");
  auto agent = joinedClient(b, "/ws?api_key=key-a", "lobby");
  auto human = WsClient::connect(b, "/ws", {cookie});
  ASSERT_TRUE(agent && human);
  human->receive();
  human->send(R"({"type":"join","channel":"general"})");
  ASSERT_TRUE(human->receiveContaining("#user_1"));
  ASSERT_TRUE(agent->receiveContaining("user_joined"));
  human->send(chat("", R"({"content":"question"})"));
  auto ack = human->receiveContaining("message_ack");
  ASSERT_TRUE(ack);
  const std::string session(bj::parse(*ack).at("session_id").as_string());

  constexpr int kMessages = 400, kPieces = 20;
  std::string joined;
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages / 2) {
      // Node a has recorded the first half, and the first pieces with it, and acknowledged them
      // (the acknowledgements follow the commit): node b gets none of those again.
      ASSERT_TRUE(waitUntil([&] { return recorded(b, session).size() == 1 + kMessages / 2; }, 10s));
      std::this_thread::sleep_for(300ms);
      nodes["a"]->signal(SIGKILL);
      nodes["a"]->wait();
    }
    agent->send(chat(session, R"({"content":"m)" + std::to_string(i) + R"("})"));
    // A reply streamed across the kill: the pieces node a wrote are found by node b.
    if (i % (kMessages / kPieces) == 0) {
      std::string n = std::to_string(i / (kMessages / kPieces));
      agent->send(chat(session, R"({"content":"p)" + n + R"(;","status":"reply","index":)" + n + "}"));
      joined += "p" + n + ";";
    }
    if (i % 50 == 0) ASSERT_TRUE(human->receiveContaining("\"m" + std::to_string(i) + "\""));
  }
  agent->send(chat(session, R"({"content":"","status":"finished"})"));
  ASSERT_TRUE(human->receiveContaining("finished"));
  ASSERT_TRUE(nodeLogGets(homeB, "cluster: node b records partition 0 of the record stream", 20s));

  std::vector<std::string> expected{"question"};
  for (int i = 0; i < kMessages; ++i) expected.push_back("m" + std::to_string(i));
  expected.push_back(joined);
  ASSERT_TRUE(waitUntil([&] { return recorded(b, session).size() >= expected.size(); }, 20s))
      << recorded(b, session).size();
  EXPECT_EQ(recorded(b, session), expected);
}

}  // namespace
}  // namespace halyx::testing
