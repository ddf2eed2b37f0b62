// Nodes and nats-servers on hosts of their own (network namespaces on one bridge): two nodes
// chat across their hosts; node b cut from every NATS server keeps serving its own members, and
// once the link is back the two nodes chat again.
#include "support/cluster_on_hosts.hpp"

#include <optional>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "support/http_client.hpp"
#include "support/history_checker.hpp"
#include "support/netns_thread.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

std::string chat(const std::string& content, const std::string& session = "s1") {
  return R"({"channel":"#room","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":")" + content +
         R"("}}})";
}

// The session and content of a delivered chat message; none for anything else.
std::optional<std::pair<std::string, std::string>> chatOf(const std::string& text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* session = v.as_object().if_contains("session_id");
  const auto* payload = v.as_object().if_contains("payload");
  const auto* data = payload && payload->is_object() ? payload->as_object().if_contains("data") : nullptr;
  const auto* content = data && data->is_object() ? data->as_object().if_contains("content") : nullptr;
  if (!session || !session->is_string() || !content || !content->is_string()) return std::nullopt;
  return std::pair{std::string(session->as_string()), std::string(content->as_string())};
}

// Reads until every one of the messages has come, logging each chat message delivered on the
// way (a repeat among them too); false when one does not come.
bool receiveAll(WsClient& c, ClientLog& log, const std::vector<std::string>& messages) {
  std::set<std::string> waiting(messages.begin(), messages.end());
  while (!waiting.empty()) {
    auto text = c.receive(10s);
    if (!text) return false;
    auto got = chatOf(*text);
    if (!got) continue;
    log.delivered(got->first, got->second);
    waiting.erase(got->second);
  }
  return true;
}

// x opens a session in #room: its answer comes once the message is recorded. Returns the
// session's id (empty when no answer came), with the message logged as sent and acknowledged.
std::string openSession(WsClient& x, ClientLog& xLog) {
  x.send(R"({"channel":"#room","payload":{"type":"chat","data":{"content":"first"}}})");
  auto ack = x.receiveContaining("message_ack", 10s);
  if (!ack) return "";
  std::string session(bj::parse(*ack).at("session_id").as_string());
  xLog.sent(session, "first");
  xLog.acked(session, "first");
  return session;
}

// Logs every chat message y is delivered, on a thread of its own, until `last` comes or nothing
// comes for `quiet`.
std::thread follow(WsClient& y, ClientLog& yLog, std::string last, std::chrono::seconds quiet) {
  return std::thread([&y, &yLog, last = std::move(last), quiet] {
    while (auto text = y.receive(quiet)) {
      auto got = chatOf(*text);
      if (!got) continue;
      yLog.delivered(got->first, got->second);
      if (got->second == last) return;
    }
  });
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

namespace halyx::testing {
namespace {

// Host a dies (kill -9 of everything on it) while its agent x streams messages into a recorded
// session that agent y on host b follows; x moves to node b and goes on. Whatever x had
// acknowledged, or y was delivered, is recorded once, in the order x sent it.
TEST_F(ClusterOnHostsTest, AKilledHostLosesNothingAcknowledgedOrDelivered) {
  dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  int a = startNodeOnHost("a"), b = startNodeOnHost("b");
  ASSERT_TRUE(a && b);
  std::string idX, idY;
  auto x = agentOnHost("a", "key-a", &idX);
  auto y = agentOnHost("b", "key-b", &idY);
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(nodeLogGets("a", "cluster: #room has members on node b", 15s));
  ASSERT_TRUE(nodeLogGets("b", "cluster: #room has members on node a", 15s));

  ClientLog xLog(dir.path() / "x.log", "x"), yLog(dir.path() / "y.log", "y");
  const std::string session = openSession(*x, xLog);
  ASSERT_FALSE(session.empty());

  constexpr int kMessages = 400;
  const std::string last = "m" + std::to_string(kMessages - 1);
  std::thread follower = follow(*y, yLog, last, 15s);
  bool moved = false;
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages / 2) hosts.killAll("a");
    const std::string m = "m" + std::to_string(i);
    xLog.sent(session, m);
    if (!x->sendRaw(chat(m, session)) && !moved) {
      // Its node is gone: x connects to node b, as a client that knows several nodes does.
      moved = true;
      x = agentOnHost("b", "key-a", &idX);
      if (!x) break;
      xLog.sent(session, m);
      x->send(chat(m, session));
    }
    if (i % 10 == 9) std::this_thread::sleep_for(20ms);
  }
  follower.join();
  ASSERT_TRUE(x);
  EXPECT_TRUE(moved);

  const auto file = dir.path() / "data/messages/#room" / (session + ".json");
  ASSERT_TRUE(waitUntil([&] { return recordedContents(file).size() >= 1 + kMessages / 2; }, 30s));
  ASSERT_TRUE(waitUntil([&] { return recordedContents(file).back() == last; }, 30s)) << recordedContents(file).back();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  HistoryReport report = checkHistory({dir.path() / "x.log", dir.path() / "y.log"}, {{session, recordedContents(file)}});
  EXPECT_TRUE(report.clean()) << report.summary();
  std::cout << "[ figures  ] " << recordedContents(file).size() << " of " << 1 + kMessages << " sent recorded; "
            << report.summary();
}

// Node b is cut from every NATS server for 10 s while its agent x streams into a recorded
// session that agent y, on b too, follows. y hears everything meanwhile; once healed, the
// session holds everything x had acknowledged or y was delivered, once each, in order, whichever
// node recorded its partition before, during and after the cut.
TEST_F(ClusterOnHostsTest, ANodeCutFromNatsForTenSecondsRecordsEverythingOnceWhenHealed) {
  dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  int a = startNodeOnHost("a"), b = startNodeOnHost("b");
  ASSERT_TRUE(a && b);
  std::string idW, idX, idY;
  auto w = agentOnHost("a", "key-c", &idW);
  auto x = agentOnHost("b", "key-a", &idX);
  auto y = agentOnHost("b", "key-b", &idY);
  ASSERT_TRUE(w && x && y);
  ASSERT_TRUE(nodeLogGets("a", "cluster: #room has members on node b", 15s));
  ASSERT_TRUE(nodeLogGets("b", "cluster: #room has members on node a", 15s));
  ClientLog xLog(dir.path() / "x.log", "x"), yLog(dir.path() / "y.log", "y");
  const std::string session = openSession(*x, xLog);
  ASSERT_FALSE(session.empty());

  constexpr int kMessages = 300;
  const std::string last = "m" + std::to_string(kMessages - 1);
  std::thread follower = follow(*y, yLog, last, 20s);
  // One message every 100 ms while cut: from message 50 to 150, about 10 s.
  bool cut = false, healed = false;
  for (int i = 0; i < kMessages; ++i) {
    if (i == 50) cut = hosts.cut("b", {"n0", "n1", "n2"});
    if (i == 150) healed = hosts.heal("b");
    const std::string m = "m" + std::to_string(i);
    xLog.sent(session, m);
    x->send(chat(m, session));
    std::this_thread::sleep_for(cut && !healed ? 100ms : 10ms);
  }
  follower.join();
  EXPECT_TRUE(cut && healed) << hosts.failure();
  EXPECT_TRUE(nodeLogGets("b", "cluster: lost the connection to NATS"));

  const auto file = dir.path() / "data/messages/#room" / (session + ".json");
  EXPECT_TRUE(waitUntil([&] { return recordedContents(file).size() >= 1 + kMessages; }, 60s))
      << recordedContents(file).size();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  HistoryReport report = checkHistory({dir.path() / "x.log", dir.path() / "y.log"}, {{session, recordedContents(file)}});
  EXPECT_TRUE(report.clean()) << report.summary();
  // Everything sent through b was delivered on b, so all of it is recorded.
  EXPECT_EQ(recordedContents(file).size(), 1u + kMessages);
  std::cout << "[ figures  ] " << report.summary();
}

// Ann's host and node a die (kill -9 of everything on it) in the middle of a reply an agent on
// node b streams to her. She reconnects to node b, as the web client does, and finds her whole
// history there: her question and the reply, its pieces joined once.
TEST_F(ClusterOnHostsTest, AHumanWhoseHostDiesMidStreamFindsHerWholeHistoryOnAnotherNode) {
  ASSERT_NO_FATAL_FAILURE(startUserService());
  dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  int a = startNodeOnHost("a"), b = startNodeOnHost("b");
  ASSERT_TRUE(a && b);
  std::string idAgent;
  auto agent = insideNetns(hosts.netns("b"), [&] { return WsClient::connect(ports["b"], "/ws?api_key=key-a"); });
  ASSERT_TRUE(agent && agent->receive());
  agent->send(R"({"type":"join","channel":"lobby","username":"Agent"})");
  ASSERT_TRUE(agent->receiveContaining(R"("type":"join")"));
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 1 agents", 15s));
  const std::string token = ums.signIn("ann", "pw");
  ASSERT_FALSE(token.empty());
  auto ann = annOnHost("a", token);
  ASSERT_TRUE(ann);

  ann->send(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":"question"}}})");
  auto question = agent->receiveContaining("question", 10s);
  ASSERT_TRUE(question);
  const std::string session(bj::parse(*question).at("session_id").as_string());
  ASSERT_TRUE(ann->receiveContaining("message_ack", 10s));  // recorded
  auto piece = [&](int index, const std::string& status) {
    const std::string content = status == "finished" ? "" : "p" + std::to_string(index) + ";";
    return R"({"channel":"#user_1","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":")" + content +
           R"(","status":")" + status + R"(","index":)" + std::to_string(index) + "}}}";
  };
  constexpr int kPieces = 20;
  std::string joined;
  for (int i = 0; i < kPieces; ++i) {
    if (i == kPieces / 2) {
      ASSERT_TRUE(ann->receiveContaining("\"p" + std::to_string(i - 1) + ";\""));  // she saw half of it
      hosts.killAll("a");
    }
    agent->send(piece(i, "reply"));
    joined += "p" + std::to_string(i) + ";";
    std::this_thread::sleep_for(50ms);
  }
  agent->send(piece(kPieces, "finished"));

  // The web client reconnects to another node and reads the session there.
  EXPECT_TRUE(ann->closedWith(10s) || !ann->receive(1s));
  ann = annOnHost("b", token);
  ASSERT_TRUE(ann);
  std::vector<std::string> seen;
  auto history = [&] {
    HttpReply r = insideNetns(hosts.netns("b"),
                              [&] { return fetch(ports["b"], "GET", "/api/sessions/" + session, {"Cookie: t=" + token}); });
    seen.clear();
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (ec || !v.is_object() || v.at("code") != 200) return false;
    for (const auto& m : v.at("data").at("messages").as_array()) seen.emplace_back(m.at("content").as_string());
    return seen.size() >= 2;
  };
  EXPECT_TRUE(waitUntil(history, 30s));
  EXPECT_EQ(seen, (std::vector<std::string>{"question", joined}));
  const auto file = dir.path() / "data/messages/#user_1" / (session + ".json");
  EXPECT_EQ(recordedContents(file), (std::vector<std::string>{"question", joined}));  // the pieces once
}

}  // namespace
}  // namespace halyx::testing
