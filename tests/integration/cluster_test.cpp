// Several halyx processes joined through a real nats-server: deliveries cross nodes exactly
// once, member counts and membership events count every node, a human on one node is answered
// by an agent on another, a killed node's members leave once, and a restarted NATS server is
// rejoined without restarting anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "platform/sqlite.hpp"
#include "support/cluster_nodes.hpp"
#include "support/database_check.hpp"
#include "support/dev_user_service.hpp"
#include "support/history_checker.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// An agent connected to `port` that has joined `channel`; its participant id in *id.
std::unique_ptr<WsClient> agentIn(int port, const std::string& key, const std::string& channel, std::string* id,
                                  std::string* joinEvent = nullptr) {
  return agentJoined(WsClient::connect(port, "/ws?api_key=" + key), key, channel, id, joinEvent);
}

// Joins one more channel; false unless its join event came.
bool joinAlso(WsClient& c, const std::string& channel) {
  c.send(R"({"type":"join","channel":")" + channel + R"("})");
  return c.receiveContaining(R"("type":"join","channel":"#)" + channel + "\"").has_value();
}

std::string chatIn(const std::string& channel, const std::string& content, const std::string& session = "s1") {
  return R"({"channel":")" + channel + R"(","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":")" +
         content + R"("}}})";
}

// Where two lists of contents first differ, for a failure's message.
std::string firstDifference(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  auto at = [i](const std::vector<std::string>& v) { return i < v.size() ? v[i] : "(end)"; };
  return "first difference at " + std::to_string(i) + ": " + at(got) + " where " + at(expected) + " was sent";
}

int64_t memberCount(const std::string& event) { return bj::parse(event).at("member_count").as_int64(); }

// The time of day, in ms, of the first log line ("- 20261215_122506.622Z: ...") containing the text; -1 if none.
int64_t loggedAt(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind("\n- ", at);
  start = start == std::string::npos ? 2 : start + 3;
  const std::string stamp = log.substr(start + 9, 10);  // 122506.622
  return ((std::stoll(stamp.substr(0, 2)) * 60 + std::stoll(stamp.substr(2, 2))) * 60 + std::stoll(stamp.substr(4, 2))) * 1000 +
         std::stoll(stamp.substr(7, 3));
}

// Agent x on node a and agent y on node b, both in #room, each node aware of the other's member.
class ClusterRoomTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    a = startNode("a");
    b = startNode("b");
    x = agentIn(a, "key-a", "room", &idX);
    y = agentIn(b, "key-b", "room", &idY);
    ASSERT_TRUE(x && y);
    ASSERT_TRUE(nodeLogGets("a", "cluster: #room has members on node b"));
    ASSERT_TRUE(nodeLogGets("b", "cluster: #room has members on node a"));
  }

  int a = 0, b = 0;
  std::string idX, idY;
  std::unique_ptr<WsClient> x, y;
};

// With the dev user service and its user ann (user_1), whom every node signs in.
class ClusterWithHumansTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    umsPort = ums.port();
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  }
  std::unique_ptr<WsClient> annOn(int port) { return testing::annOn(port, ums); }
  // Nodes a and b, an agent on b and ann on a; the agent is pulled into her channel, as on one node.
  void annOnAAgentOnB() {
    a = startNode("a");
    b = startNode("b");
    agent = agentIn(b, "key-a", "lobby", &idAgent);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 1 agents"));
    human = annOn(a);
    ASSERT_TRUE(human);
  }

  // Ann asks the agent a question in her channel: its new session, as the agent got it.
  std::string annAsks() {
    human->send(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":"question"}}})");
    auto question = agent->receiveContaining("question");
    EXPECT_TRUE(question);
    return question ? std::string(bj::parse(*question).at("session_id").as_string()) : "";
  }
  // Ann and an agent on node b, and ann's first question asked: its session.
  std::string annAsksOnB() {
    agent = agentIn(b, "key-a", "lobby", &idAgent);
    human = agent ? annOn(b) : nullptr;
    return human ? annAsks() : "";
  }
  // The contents of the messages of ann's session, in the file's order; none while it does not read.
  std::vector<std::string> recorded(const std::string& session) {
    return recordedContents(dir.path() / "data/messages/#user_1" / (session + ".json"));
  }
  bool fragmentsLeft(const std::string& session) {
    return std::filesystem::exists(dir.path() / "data/messages/#user_1/parts" / session);
  }
  // Waits until the session has `expected` index rows; false when it never had. All distinct.
  bool indexed(const std::string& session, size_t expected) {
    auto db = sql::Database::open((dir.path() / "data/halyx.db").string());
    if (!db) return false;
    int64_t rows = -1, distinct = -1;
    bool reached = waitUntil([&] {
      (void)(*db)->query("SELECT COUNT(*), COUNT(DISTINCT id) FROM messages_index WHERE session_id = ?", {session},
                         [&](const sql::Row& r) {
                           rows = r.integer(0);
                           distinct = r.integer(1);
                           return Status{};
                         });
      return rows >= static_cast<int64_t>(expected);
    });
    EXPECT_EQ(rows, static_cast<int64_t>(expected));
    EXPECT_EQ(distinct, rows);
    return reached && rows == static_cast<int64_t>(expected);
  }
  // How many lines of the nodes' logs hold the text.
  size_t logged(const std::string& text, std::initializer_list<const char*> nodeIds) {
    size_t n = 0;
    for (const char* id : nodeIds) {
      std::string log = readFile(dir.path() / (std::string("logs-") + id) / "log");
      for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
    }
    return n;
  }

  DevUserService ums;
  int a = 0, b = 0;
  std::string idAgent;
  std::unique_ptr<WsClient> agent, human;
};

TEST_F(ClusterTest, DeliveriesCrossNodesExactlyOnceWithMemberCountsOfEveryNode) {
  int a = startNode("a"), b = startNode("b");
  std::string idX, idY, joinY;
  auto x = agentIn(a, "key-a", "room", &idX);
  ASSERT_TRUE(x);
  // y joins once its node knows of x (and x's node follows #room): the counts include x.
  ASSERT_TRUE(nodeLogGets("b", "cluster: #room has members on node a"));
  auto y = agentIn(b, "key-b", "room", &idY, &joinY);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(memberCount(joinY), 2) << joinY;
  auto joined = x->receiveContaining("user_joined");
  ASSERT_TRUE(joined);
  EXPECT_NE(joined->find(idY), std::string::npos);
  EXPECT_EQ(memberCount(*joined), 2);
  // Node a sends to b's members once it has seen them.
  ASSERT_TRUE(nodeLogGets("a", "cluster: #room has members on node b"));

  for (int i = 0; i < 20; ++i) x->send(chatIn("room", "from x " + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    auto m = y->receiveContaining("from x");
    ASSERT_TRUE(m) << i;
    EXPECT_NE(m->find("from x " + std::to_string(i) + "\""), std::string::npos) << *m;
  }
  y->send(chatIn("room", "from y"));
  auto back = x->receiveContaining("from y");
  ASSERT_TRUE(back);
  EXPECT_NE(back->find(R"("from":")" + idY), std::string::npos) << *back;
  // Exactly once each way, and nobody hears its own message back.
  EXPECT_TRUE(x->silentFor(500ms));
  EXPECT_TRUE(y->silentFor(100ms));

  // A member addressed by id on the other node gets it; the one not named does not.
  std::string idZ;
  auto z = agentIn(b, "key-a", "room", &idZ);
  ASSERT_TRUE(z);
  ASSERT_TRUE(x->receiveContaining("user_joined"));
  ASSERT_TRUE(y->receiveContaining("user_joined"));
  x->send(R"({"channel":"#room","session_id":"s1","to":[")" + idZ +
          R"("],"payload":{"type":"chat","data":{"content":"only z"}}})");
  EXPECT_TRUE(z->receiveContaining("only z"));
  EXPECT_TRUE(y->silentFor(500ms));

  // A leave on b is seen on a with the count of every node.
  y->close();
  auto left = x->receiveContaining("user_left");
  ASSERT_TRUE(left);
  EXPECT_NE(left->find(idY), std::string::npos);
  EXPECT_EQ(memberCount(*left), 2) << *left;
}

TEST_F(ClusterWithHumansTest, AHumanOnOneNodeIsAnsweredByAnAgentOnAnother) {
  ASSERT_NO_FATAL_FAILURE(annOnAAgentOnB());

  human->send(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":"hello from a"}}})");
  auto question = agent->receiveContaining("hello from a");
  ASSERT_TRUE(question);
  std::string session(bj::parse(*question).at("session_id").as_string());
  agent->send(chatIn("#user_1", "answer from b", session));
  auto answer = human->receiveContaining("answer from b");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(session), std::string::npos);
  EXPECT_FALSE(human->receiveContaining("answer from b", 300ms));  // once
  EXPECT_TRUE(agent->silentFor(300ms));
}

// Two nodes record into one session at once: every message is in its file and its index once,
// and a reply streamed on one node is joined there into one message.
TEST_F(ClusterWithHumansTest, TwoNodesRecordingOneSessionLoseNothing) {
  dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  ASSERT_NO_FATAL_FAILURE(annOnAAgentOnB());
  std::string session = annAsks();
  ASSERT_FALSE(session.empty());
  auto piece = [&](const std::string& content, const std::string& status, int index) {
    return R"({"channel":"#user_1","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":")" +
           content + R"(","status":")" + status + R"(","index":)" + std::to_string(index) + "}}}";
  };
  for (int i = 0; i < 3; ++i) agent->send(piece("p" + std::to_string(i) + ";", "reply", i));
  agent->send(piece("", "finished", 3));
  ASSERT_TRUE(human->receiveContaining("finished"));

  // Both nodes write the session's file and index at the same moments.
  constexpr int kFromHuman = 9, kFromAgent = 40;  // the human's limit is 10 a window
  std::thread humanSide([&] {
    for (int i = 0; i < kFromHuman; ++i)
      human->send(chatIn("#user_1", "h" + std::to_string(i), session));
  });
  for (int i = 0; i < kFromAgent; ++i) agent->send(chatIn("#user_1", "a" + std::to_string(i), session));
  humanSide.join();

  auto counts = [&] {
    std::map<std::string, int> seen;
    for (const auto& content : recorded(session)) ++seen[content];
    return seen;
  };
  size_t expected = 2 + kFromHuman + kFromAgent;
  ASSERT_TRUE(waitUntil([&] { return counts().size() == expected; }, 15s)) << recorded(session).size();
  auto seen = counts();
  EXPECT_EQ(seen["question"], 1);
  EXPECT_EQ(seen["p0;p1;p2;"], 1);  // the streamed reply, joined once
  for (const auto& [content, n] : seen) EXPECT_EQ(n, 1) << content;
  EXPECT_TRUE(waitUntil([&] { return !fragmentsLeft(session); }));  // removed once the index row is in
  EXPECT_TRUE(indexed(session, expected));
  EXPECT_EQ(integrityOf(dir.path() / "data/halyx.db"), "ok");
}

// The node applying the record stream's only partition is killed in the middle of a burst: the
// other node takes the partition once its key expires, gets what was not acknowledged again, and
// the session's file and index hold what was sent, in order, each once.
TEST_F(ClusterWithHumansTest, KillingTheRecordingNodeMidBurstLosesAndRepeatsNothing) {
  dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  // Node a starts first and takes the one partition; ann and the agent are on b.
  clusterOptions = ", partitions: 1";
  a = startNode("a");
  ASSERT_TRUE(nodeLogGets("a", "cluster: node a records partition 0 of the record stream"));
  b = startNode("b");
  std::string session = annAsksOnB();
  ASSERT_FALSE(session.empty());
  auto piece = [&](int index) {
    return R"({"channel":"#user_1","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":"p)" +
           std::to_string(index) + R"(;","status":"reply","index":)" + std::to_string(index) + "}}}";
  };
  constexpr int kMessages = 400, kPieces = 20;
  std::string joined;
  std::chrono::steady_clock::time_point killed;
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages / 2) {
      killNode("a");
      killed = std::chrono::steady_clock::now();
    }
    agent->send(chatIn("#user_1", "m" + std::to_string(i), session));
    // A reply streamed across the kill, finished at the end.
    if (i % (kMessages / kPieces) == 0) {
      agent->send(piece(i / (kMessages / kPieces)));
      joined += "p" + std::to_string(i / (kMessages / kPieces)) + ";";
    }
    if (i % 50 == 0) ASSERT_TRUE(human->receiveContaining("\"m" + std::to_string(i) + "\""));
  }
  agent->send(R"({"channel":"#user_1","session_id":")" + session +
              R"(","payload":{"type":"chat","data":{"content":"","status":"finished"}}})");
  ASSERT_TRUE(human->receiveContaining("finished"));
  ASSERT_TRUE(nodeLogGets("b", "cluster: node b records partition 0 of the record stream"));
  auto tookOver = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);

  std::vector<std::string> expected{"question"};
  for (int i = 0; i < kMessages; ++i) expected.push_back("m" + std::to_string(i));
  expected.push_back(joined);
  ASSERT_TRUE(waitUntil([&] { return recorded(session).size() >= expected.size(); }, 20s)) << recorded(session).size();
  EXPECT_EQ(recorded(session), expected) << firstDifference(recorded(session), expected);
  EXPECT_TRUE(waitUntil([&] { return !fragmentsLeft(session); }));  // removed once the index row is in
  EXPECT_TRUE(indexed(session, expected.size()));
  EXPECT_EQ(integrityOf(dir.path() / "data/halyx.db"), "ok");
  size_t again = logged("delivered again is recorded already", {"b"});
  std::cout << "[ figures  ] node b held the partition " << tookOver.count() << " ms after the kill; " << again
            << " envelopes delivered again were found recorded\n";
}

// An agent streaming through node b holds ann's messages on node a until it finishes; a floor
// whose node is killed is freed once the node is declared gone.
TEST_F(ClusterWithHumansTest, AFloorTakenOnOneNodeHoldsTheSessionOnAnother) {
  dir.write("channels/default.yaml", "moderator: {enabled: true, strategy: direct}\n");
  nodeConfig = "channel_config_dir: channels\n";
  ASSERT_NO_FATAL_FAILURE(annOnAAgentOnB());
  std::string session = annAsks();
  ASSERT_FALSE(session.empty());
  auto piece = [&](const std::string& status, int index) {
    return R"({"channel":"#user_1","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":"p)" +
           std::to_string(index) + R"(","status":")" + status + R"(","index":)" + std::to_string(index) + "}}}";
  };
  agent->send(piece("reply", 0));
  ASSERT_TRUE(human->receiveContaining(R"("index":0)"));
  ASSERT_TRUE(nodeLogGets("a", "cluster: session " + session + " is held by " + idAgent + " through node b"));
  // Until a hears of the floor, its messages slip past it. (Log lines reach the file within 100 ms.)
  ASSERT_TRUE(nodeLogGets("b", "started streaming in session " + session));
  int64_t window = loggedAt(readFile(dir.path() / "logs-a/log"), "cluster: session " + session + " is held by") -
                   loggedAt(readFile(dir.path() / "logs-b/log"), "started streaming in session " + session);
  std::cout << "[ figures  ] node a heard of the floor taken on b after " << window << " ms\n";
  human->send(chatIn("#user_1", "wait", session));
  EXPECT_TRUE(human->receiveContaining("message_hold"));
  EXPECT_FALSE(agent->receiveContaining("wait", 300ms));  // held messages reach nobody

  agent->send(piece("finished", 1));
  ASSERT_TRUE(human->receiveContaining(R"("status":"finished")"));
  ASSERT_TRUE(nodeLogGets("a", "cluster: session " + session + " is free again"));
  human->send(chatIn("#user_1", "thanks", session));
  EXPECT_TRUE(agent->receiveContaining("thanks"));

  // Killed mid-reply: the floor goes with the node.
  agent->send(piece("reply", 2));
  ASSERT_TRUE(human->receiveContaining(R"("index":2)"));
  ASSERT_TRUE(nodeLogGets("a", "cluster: session " + session + " is held by"));
  auto killed = std::chrono::steady_clock::now();
  killNode("b");
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b sent no heartbeat"));
  auto freed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::cout << "[ figures  ] the killed node's floor was freed after " << freed.count() << " ms\n";
  EXPECT_LT(freed, 5s);
  human->send(chatIn("#user_1", "anyone?", session));
  EXPECT_FALSE(human->receiveContaining("message_hold", 500ms));
}

// A floor is told to the nodes with members in its channel, and to no other: a reply streamed to
// ann on node b stays b's own while node a has nobody in her channel, and once she signs in on
// node a too, node a hears of it at once and holds her message there.
TEST_F(ClusterWithHumansTest, AFloorIsSharedWithTheNodesThatHaveMembersInItsChannel) {
  dir.write("channels/default.yaml", "moderator: {enabled: true, strategy: direct}\n");
  nodeConfig = "channel_config_dir: channels\n";
  a = startNode("a");
  b = startNode("b");
  agent = agentIn(b, "key-a", "lobby", &idAgent);
  ASSERT_TRUE(agent);
  human = annOn(b);
  ASSERT_TRUE(human);
  std::string session = annAsks();
  ASSERT_FALSE(session.empty());
  agent->send(R"({"channel":"#user_1","session_id":")" + session +
              R"(","payload":{"type":"chat","data":{"content":"p0","status":"reply","index":0}}})");
  ASSERT_TRUE(human->receiveContaining(R"("index":0)"));
  ASSERT_TRUE(nodeLogGets("b", "started streaming in session " + session));
  // Node b tells the others of its floors before it tells them of a change of its agents: had it
  // shared this floor, node a would have logged so before it logs the second agent.
  std::string idSecond;
  auto second = agentIn(b, "key-b", "lobby", &idSecond);
  ASSERT_TRUE(second);
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 2 agents"));
  EXPECT_EQ(readFile(dir.path() / "logs-a/log").find("cluster: session " + session), std::string::npos);

  auto onA = annOn(a);
  ASSERT_TRUE(onA);
  ASSERT_TRUE(nodeLogGets("a", "cluster: session " + session + " is held by " + idAgent + " through node b"));
  onA->send(chatIn("#user_1", "wait", session));
  EXPECT_TRUE(onA->receiveContaining("message_hold"));
}

// Ann on node a stops a reply streamed through node b: the request reaches the agent, and the
// pieces it had sent are joined into one recorded message, once.
TEST_F(ClusterWithHumansTest, AStopRequestReachesTheSpeakerOnAnotherNodeAndKeepsWhatArrived) {
  dir.write("channels/default.yaml", "moderator: {enabled: true, strategy: direct}\nsecretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  ASSERT_NO_FATAL_FAILURE(annOnAAgentOnB());
  std::string session = annAsks();
  ASSERT_FALSE(session.empty());
  for (int i = 0; i < 3; ++i)
    agent->send(R"({"channel":"#user_1","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":"p)" +
                std::to_string(i) + R"(;","status":"reply","index":)" + std::to_string(i) + "}}}");
  ASSERT_TRUE(human->receiveContaining(R"("index":2)"));
  ASSERT_TRUE(nodeLogGets("a", "cluster: session " + session + " is held by " + idAgent + " through node b"));

  human->send(R"({"type":"stop_stream","channel":"#user_1","session_id":")" + session +
              R"(","payload":{"type":"stop_stream","data":{"reason":"user_requested"}}})");
  auto stop = agent->receiveContaining("user_requested");
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find(R"("type":"stop_stream")"), std::string::npos) << *stop;
  EXPECT_FALSE(agent->receiveContaining("user_requested", 300ms));  // once

  ASSERT_TRUE(waitUntil([&] { return recorded(session).size() >= 2; }));
  EXPECT_EQ(recorded(session), (std::vector<std::string>{"question", "p0;p1;p2;"}));
  EXPECT_TRUE(waitUntil([&] { return !fragmentsLeft(session); }));
}

// Ann's second connection on node a asks for the open runs of a reply streamed through node b:
// node a kept the pieces that came from b, and lets the run go when b says its agent left.
TEST_F(ClusterWithHumansTest, PiecesFromAnotherNodeAreInThisNodesOpenRunsUntilTheRunStops) {
  ASSERT_NO_FATAL_FAILURE(annOnAAgentOnB());
  std::string session = annAsks();
  ASSERT_FALSE(session.empty());
  for (int i = 0; i < 3; ++i)
    agent->send(R"({"channel":"#user_1","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":"p)" +
                std::to_string(i) + R"(;","status":"reply","index":)" + std::to_string(i) + "}}}");
  ASSERT_TRUE(human->receiveContaining(R"("index":2)"));
  auto again = annOn(a);
  ASSERT_TRUE(again);
  const std::string request =
      R"({"channel":"#user_1","payload":{"type":"request_open_runs","data":{"session_id":")" + session + R"("}}})";
  again->send(request);
  auto answer = again->receiveContaining("open_runs");
  ASSERT_TRUE(answer);
  bj::value parsed = bj::parse(*answer);
  const auto& runs = parsed.at("payload").at("data").at("runs").as_array();
  ASSERT_EQ(runs.size(), 1u) << *answer;
  EXPECT_EQ(runs[0].at("from").as_string(), idAgent);
  EXPECT_EQ(bj::serialize(runs[0].at("pieces")),
            R"([{"content":"p0;","index":0,"status":"reply"},{"content":"p1;","index":1,"status":"reply"},)"
            R"({"content":"p2;","index":2,"status":"reply"}])");

  agent->close();
  ASSERT_TRUE(again->receiveContaining("user_left"));
  again->send(request);
  answer = again->receiveContaining("open_runs");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(bj::parse(*answer).at("payload").at("data").at("runs").as_array().empty()) << *answer;
}

// Sessions whose floor the node's log says is held through another node.
std::set<std::string> heldThroughOthers(const std::string& log) {
  std::set<std::string> sessions;
  const std::string marker = "cluster: session ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    size_t end = log.find(' ', at + marker.size());
    if (end != std::string::npos && log.compare(end, 12, " is held by ") == 0)
      sessions.insert(log.substr(at + marker.size(), end - at - marker.size()));
  }
  return sessions;
}

// Agents x on node a and y on node b start replies in the same 1,000 sessions at the same moment
// (each sends all its first pieces in one write): in every session exactly one of them holds the
// floor afterwards, and it is the one the other node says holds it.
TEST_F(ClusterTest, OfTwoAgentsStartingRepliesAtOnceExactlyOneHoldsEachFloor) {
  dir.write("channels/default.yaml", "moderator: {enabled: true, strategy: direct}\n");
  nodeConfig = "channel_config_dir: channels\n";
  constexpr int kSessions = 1000, kChannels = 4;  // 500 pieces per agent and channel: under its limit
  int a = startNode("a"), b = startNode("b");
  std::string idX, idY;
  auto x = agentIn(a, "key-a", "race0", &idX);
  auto y = agentIn(b, "key-b", "race0", &idY);
  ASSERT_TRUE(x && y);
  for (int c = 1; c < kChannels; ++c)
    for (auto* agent : {x.get(), y.get()}) ASSERT_TRUE(joinAlso(*agent, "race" + std::to_string(c)));
  for (int c = 0; c < kChannels; ++c) {
    ASSERT_TRUE(nodeLogGets("a", "cluster: #race" + std::to_string(c) + " has members on node b"));
    ASSERT_TRUE(nodeLogGets("b", "cluster: #race" + std::to_string(c) + " has members on node a"));
  }
  auto pieces = [&](const std::string& tag) {
    std::vector<std::string> out;
    for (int i = 0; i < kSessions; ++i)
      out.push_back(R"({"channel":"#race)" + std::to_string(i % kChannels) + R"(","session_id":"t)" + std::to_string(i) +
                    R"(","payload":{"type":"chat","data":{"content":")" + tag + "-" + std::to_string(i) +
                    R"(","status":"reply","index":0}}})");
    return out;
  };
  // What an agent received until it went quiet: the other's pieces by content, and hold notices.
  struct Seen {
    std::set<std::string> contents;
    int holds = 0;
  };
  auto drain = [](WsClient& c, Seen& seen) {
    while (auto m = c.receive(1500ms)) {
      if (m->find("message_hold") != std::string::npos) {
        ++seen.holds;
        continue;
      }
      auto v = bj::parse(*m);
      if (const auto* p = v.as_object().if_contains("payload"))
        seen.contents.insert(std::string(p->at("data").at("content").as_string()));
    }
  };

  Seen seenByX, seenByY;
  {
    std::latch go(2);
    std::thread tx([&] { auto p = pieces("x1"); go.arrive_and_wait(); x->sendTogether(p); });
    std::thread ty([&] { auto p = pieces("y1"); go.arrive_and_wait(); y->sendTogether(p); });
    tx.join();
    ty.join();
  }
  std::thread dx([&] { drain(*x, seenByX); });
  drain(*y, seenByY);
  dx.join();
  // Every session's floor is known on the node that did not get it.
  std::set<std::string> heldOnA, heldOnB;  // held through the other node, as a and b see it
  ASSERT_TRUE(waitUntil([&] {
    heldOnA = heldThroughOthers(readFile(dir.path() / "logs-a/log"));
    heldOnB = heldThroughOthers(readFile(dir.path() / "logs-b/log"));
    return heldOnA.size() + heldOnB.size() >= kSessions;
  }, 20s)) << heldOnA.size() << " + " << heldOnB.size();
  int holdsFirst = seenByX.holds + seenByY.holds;
  std::cout << "[ figures  ] of " << kSessions << " sessions node a's agent got " << heldOnB.size() << ", node b's "
            << heldOnA.size() << "; " << holdsFirst << " first pieces were held\n";

  // Each agent goes on in every session: only the floor's holder is let through.
  seenByX = {};
  seenByY = {};
  {
    std::latch go(2);
    std::thread tx([&] { auto p = pieces("x2"); go.arrive_and_wait(); x->sendTogether(p); });
    std::thread ty([&] { auto p = pieces("y2"); go.arrive_and_wait(); y->sendTogether(p); });
    tx.join();
    ty.join();
  }
  dx = std::thread([&] { drain(*x, seenByX); });
  drain(*y, seenByY);
  dx.join();
  int both = 0, neither = 0, wrongHolder = 0;
  for (int i = 0; i < kSessions; ++i) {
    const std::string n = std::to_string(i), session = "t" + n;
    bool xSpoke = seenByY.contents.contains("x2-" + n), ySpoke = seenByX.contents.contains("y2-" + n);
    both += xSpoke && ySpoke;
    neither += !xSpoke && !ySpoke;
    // x holds the floor exactly where node b says so, and y where node a does.
    wrongHolder += xSpoke != heldOnB.contains(session) || ySpoke != heldOnA.contains(session);
  }
  EXPECT_EQ(both, 0);
  EXPECT_EQ(neither, 0);
  EXPECT_EQ(wrongHolder, 0);
  EXPECT_EQ(seenByX.holds + seenByY.holds, kSessions);
}

// 10,000 pieces: 1,000 (an agent's limit in a 10 s window) in each of ten channels, sent in turn.
TEST_F(ClusterRoomTest, PiecesFromOneNodeArriveOnAnotherInOrder) {
  constexpr int kChannels = 10, kPieces = 1000;
  auto channel = [](int c) { return c == 0 ? std::string("room") : "room" + std::to_string(c); };
  for (int c = 1; c < kChannels; ++c) {
    ASSERT_TRUE(joinAlso(*x, channel(c)));
    ASSERT_TRUE(joinAlso(*y, channel(c)));
    ASSERT_TRUE(nodeLogGets("b", "cluster: #" + channel(c) + " has members on node a"));
  }
  std::thread sender([&] {
    for (int i = 0; i < kPieces; ++i)
      for (int c = 0; c < kChannels; ++c)
        y->send(R"({"channel":"#)" + channel(c) + R"(","session_id":"s)" + std::to_string(c) +
                R"(","payload":{"type":"chat","data":{"content":"p)" + std::to_string(i) + R"(","status":"reply","index":)" +
                std::to_string(i) + "}}}");
  });
  std::map<std::string, int64_t> next;  // by session
  for (int received = 0; received < kChannels * kPieces; ++received) {
    auto m = x->receiveContaining(R"("status":"reply")");
    ASSERT_TRUE(m) << "after " << received;
    auto v = bj::parse(*m);
    std::string session(v.at("session_id").as_string());
    ASSERT_EQ(v.at("payload").at("data").at("index").as_int64(), next[session]++) << session;
  }
  sender.join();
  EXPECT_EQ(next.size(), size_t{kChannels});
  EXPECT_TRUE(x->silentFor(300ms));
}

// A member who has just joined on one node is answered at once from another node, whose node may
// not know yet of the newcomer: what is sent after hearing of a join reaches the one who joined.
TEST_F(ClusterRoomTest, WhatIsSentOnHearingOfAJoinOnAnotherNodeReachesTheNewcomer) {
  for (int i = 0; i < 20; ++i) {
    const std::string channel = "fresh" + std::to_string(i), n = std::to_string(i);
    ASSERT_TRUE(joinAlso(*y, channel));
    ASSERT_TRUE(nodeLogGets("a", "cluster: #" + channel + " has members on node b"));
    ASSERT_TRUE(joinAlso(*x, channel));
    ASSERT_TRUE(y->receiveContaining("user_joined", 2s)) << channel;
    y->send(chatIn(channel, "welcome " + n, "s-" + channel));
    EXPECT_TRUE(x->receiveContaining("welcome " + n, 2s)) << channel;
  }
}

TEST_F(ClusterTest, AKilledNodesMembersLeaveOnceEverywhere) {
  int a = startNode("a"), b = startNode("b"), c = startNode("c");
  std::string idX, idY, idZ;
  auto x = agentIn(a, "key-a", "room", &idX);
  ASSERT_TRUE(x);
  ASSERT_TRUE(nodeLogGets("b", "cluster: #room has members on node a"));  // x hears of y's join
  auto y = agentIn(b, "key-b", "room", &idY);
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(x->receiveContaining("user_joined"));
  auto z = agentIn(c, "key-a", "room", &idZ);
  ASSERT_TRUE(z);
  ASSERT_TRUE(x->receiveContaining("user_joined"));
  ASSERT_TRUE(y->receiveContaining("user_joined"));
  ASSERT_TRUE(nodeLogGets("a", "cluster: #room has members on node c"));
  ASSERT_TRUE(nodeLogGets("b", "cluster: #room has members on node c"));

  auto killed = std::chrono::steady_clock::now();
  killNode("c");
  // Three missed heartbeats of a second each, then one survivor speaks for the departed.
  for (auto* survivor : {x.get(), y.get()}) {
    auto left = survivor->receiveContaining("user_left", 8s);
    ASSERT_TRUE(left);
    EXPECT_NE(left->find(idZ), std::string::npos) << *left;
    EXPECT_EQ(memberCount(*left), 2) << *left;
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LT(took, 5s) << took.count() << " ms";
  std::cout << "[ figures  ] the killed node's member left after " << took.count() << " ms\n";
  EXPECT_TRUE(x->silentFor(1500ms));  // once, not once per survivor
  EXPECT_TRUE(y->silentFor(100ms));

  // The survivors go on together.
  x->send(chatIn("room", "still here"));
  EXPECT_TRUE(y->receiveContaining("still here"));
}

TEST_F(ClusterWithHumansTest, AStoppedNodesMembersLeaveOnceAndItsAgentGoesOnOnAnotherNode) {
  a = startNode("a");
  b = startNode("b");
  std::string idX, idY;
  auto x = agentIn(a, "key-a", "room", &idX);
  ASSERT_TRUE(x);
  ASSERT_TRUE(nodeLogGets("b", "cluster: #room has members on node a"));  // x hears of y's join
  auto y = agentIn(b, "key-b", "room", &idY);
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(x->receiveContaining("user_joined"));
  ASSERT_TRUE(nodeLogGets("a", "cluster: #room has members on node b"));
  // The example agent starts on b and knows a as well.
  Process exampleAgent(HALYX_EXAMPLE_AGENT_BINARY,
                       {"--port", std::to_string(b), std::to_string(a), "--key", "key-c", "--channel", "room"},
                       dir.path());
  ASSERT_TRUE(x->receiveContaining("user_joined", 10s));

  nodes["b"]->signal(SIGTERM);
  ASSERT_EQ(nodes["b"]->wait(), 0);
  std::set<std::string> left;
  for (int i = 0; i < 2; ++i) {
    auto event = x->receiveContaining("user_left");
    ASSERT_TRUE(event) << i;
    left.insert(std::string(bj::parse(*event).at("participant_id").as_string()));
  }
  EXPECT_TRUE(left.contains(idY));
  EXPECT_EQ(left.size(), 2u);  // y and the example agent, each once
  // The example agent comes back, on a.
  auto back = x->receiveContaining("user_joined", 15s);
  ASSERT_TRUE(back);
  EXPECT_TRUE(left.contains(std::string(bj::parse(*back).at("participant_id").as_string()))) << *back;
  EXPECT_TRUE(exampleAgent.waitForOutput("reconnecting to port " + std::to_string(a)));
  EXPECT_FALSE(x->receiveContaining("user_left", 500ms));

  // A human on a is answered by the agent, now on a too.
  human = annOn(a);
  ASSERT_TRUE(human);
  human->send(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":"still there?"}}})");
  EXPECT_TRUE(human->receiveContaining(R"("status":"finished")", 15s));
  exampleAgent.signal(SIGTERM);
  exampleAgent.wait();
}

// The node of an agent streaming a reply to ann is killed: the pieces that reached her came once
// each, the session's floor is freed once the node is declared gone, and the agent, back on
// ann's node, answers her again.
TEST_F(ClusterWithHumansTest, AKilledNodesStreamingAgentGoesOnElsewhereAndItsFloorIsFreed) {
  dir.write("channels/default.yaml", "moderator: {enabled: true, strategy: direct}\n");
  nodeConfig = "channel_config_dir: channels\n";
  a = startNode("a");
  b = startNode("b");
  Process exampleAgent(HALYX_EXAMPLE_AGENT_BINARY,
                       {"--port", std::to_string(b), std::to_string(a), "--key", "key-c", "--channel", "lobby"},
                       dir.path());
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 1 agents", 10s));
  human = annOn(a);
  ASSERT_TRUE(human);
  human->send(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":"tell me"}}})");
  auto first = human->receiveContaining(R"("status":"reply")", 10s);
  ASSERT_TRUE(first);
  std::string session(bj::parse(*first).at("session_id").as_string());
  ASSERT_TRUE(nodeLogGets("a", "cluster: session " + session + " is held by"));

  auto killed = std::chrono::steady_clock::now();
  killNode("b");
  std::set<int64_t> indices{bj::parse(*first).at("payload").at("data").at("index").as_int64()};
  while (auto m = human->receive(300ms)) {
    auto v = bj::parse(*m);
    const auto* payload = v.as_object().if_contains("payload");
    if (!payload || !payload->at("data").is_object()) continue;
    const auto& data = payload->at("data").as_object();
    if (const auto* status = data.if_contains("status"); status && *status == "reply")
      EXPECT_TRUE(indices.insert(data.at("index").as_int64()).second) << *m;
  }
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b sent no heartbeat"));
  auto freed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LT(freed, 5s);
  EXPECT_TRUE(exampleAgent.waitForOutput("reconnecting to port " + std::to_string(a)));
  ASSERT_TRUE(nodeLogGets("a", "joined user channel #user_1"));
  human->send(chatIn("#user_1", "still there?", session));
  EXPECT_TRUE(human->receiveContaining(R"("status":"finished")", 15s));
  std::cout << "[ figures  ] " << indices.size() << " pieces before and after the kill, each once; the floor was freed after "
            << freed.count() << " ms\n";
  exampleAgent.signal(SIGTERM);
  exampleAgent.wait();
}

TEST_F(ClusterRoomTest, ARestartedNatsServerIsRejoinedWithoutRestartingTheNodes) {
  x->send(chatIn("room", "before"));
  ASSERT_TRUE(y->receiveContaining("before"));

  nats.kill();
  ASSERT_TRUE(nodeLogGets("a", "cluster: lost the connection to NATS"));
  ASSERT_TRUE(nats.start());
  ASSERT_TRUE(nodeLogGets("a", "cluster: reconnected to NATS"));
  ASSERT_TRUE(nodeLogGets("b", "cluster: reconnected to NATS"));
  // The nodes' subscriptions came back with their connections.
  bool through = false;
  for (int i = 0; i < 50 && !through; ++i) {
    x->send(chatIn("room", "after " + std::to_string(i)));
    through = y->receiveContaining("after", 200ms).has_value();
  }
  EXPECT_TRUE(through);
  // No node was declared gone meanwhile: nobody left.
  EXPECT_FALSE(x->receiveContaining("user_left", 3s));
}


// nats-server killed and started again while an agent streams messages into a recorded session:
// what was sent before, during and after the outage is in the file and the index once each, in
// the order sent.
TEST_F(ClusterWithHumansTest, ARestartedNatsServerUnderLoadLosesRepeatsAndReordersNoRecordedMessage) {
  dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  a = startNode("a");
  b = startNode("b");
  std::string session = annAsksOnB();
  ASSERT_FALSE(session.empty());

  constexpr int kMessages = 600;
  std::vector<std::string> expected{"question"};
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages / 3) nats.kill();
    if (i == 2 * kMessages / 3) ASSERT_TRUE(nats.start());
    agent->send(chatIn("#user_1", "m" + std::to_string(i), session));
    expected.push_back("m" + std::to_string(i));
    if (i % 20 == 0) ASSERT_TRUE(human->receiveContaining("\"m" + std::to_string(i) + "\""));
    // In bursts, so that some are on their way to the stream when it goes.
    if (i % 10 == 9) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(nodeLogGets("b", "cluster: the record stream stores messages again"));

  ASSERT_TRUE(waitUntil([&] { return recorded(session).size() >= expected.size(); }, 30s)) << recorded(session).size();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  EXPECT_EQ(recorded(session), expected) << firstDifference(recorded(session), expected);
  EXPECT_TRUE(indexed(session, expected.size()));
  std::cout << "[ figures  ] " << logged("delivered again is recorded already", {"a", "b"})
            << " envelopes the restarted server delivered again were found recorded\n";
}

// An envelope the stream keeps refusing (here larger than the server takes) holds its partition
// only for a while: it is recorded by its node, and what came after it follows, in order.
TEST_F(ClusterWithHumansTest, AnEnvelopeTheStreamKeepsRefusingIsRecordedHereAndTheRestFollows) {
  dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
  nodeConfig = "channel_config_dir: channels\n";
  nats.kill();
  ASSERT_TRUE(nats.start("max_payload: 4096\n"));
  b = startNode("b");
  std::string session = annAsksOnB();
  ASSERT_FALSE(session.empty());
  const std::string big(6000, 'x');
  std::vector<std::string> expected{"question", "before", big, "after 0", "after 1"};
  for (size_t i = 1; i < expected.size(); ++i) agent->send(chatIn("#user_1", expected[i], session));
  ASSERT_TRUE(human->receiveContaining("after 1"));
  ASSERT_TRUE(nodeLogGets("b", "cluster: the record stream refused envelope", 15s));
  ASSERT_TRUE(waitUntil([&] { return recorded(session).size() >= expected.size(); }, 10s)) << recorded(session).size();
  EXPECT_EQ(recorded(session), expected) << firstDifference(recorded(session), expected);
  EXPECT_TRUE(indexed(session, expected.size()));
}

TEST_F(ClusterTest, ANodeWithoutItsNatsServerStillChatsAndStopsPromptly) {
  int a = startNode("a");
  std::string idX, idY;
  auto x = agentIn(a, "key-a", "room", &idX);
  auto y = agentIn(a, "key-b", "room", &idY);
  ASSERT_TRUE(x && y);
  nats.kill();
  ASSERT_TRUE(nodeLogGets("a", "cluster: lost the connection to NATS"));
  // Its own members go on, and changes of membership wait for NATS without holding anyone up.
  for (int i = 0; i < 30; ++i) {
    x->send(R"({"type":"join","channel":"c)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(x->receiveContaining(R"("type":"join")"));
  }
  x->send(chatIn("room", "local"));
  EXPECT_TRUE(y->receiveContaining("local"));
  auto asked = std::chrono::steady_clock::now();
  nodes["a"]->signal(SIGTERM);
  EXPECT_EQ(nodes["a"]->wait(std::chrono::seconds(12)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s);
}

// A hundred humans who have never been on node a sign in there, one after the other, and each
// says something the instant its join answer arrives; the one agent is on node b. Every join
// answer counts the agent, and the agent gets every user_joined and every first message.
TEST_F(ClusterTest, EveryFreshHumansFirstMessageReachesTheAgentOnTheOtherNode) {
  constexpr int kHumans = 100;
  // Users user1..user100, password "pw" (PBKDF2-SHA256, salt "bench", one iteration).
  std::string users = "users:\n";
  for (int i = 1; i <= kHumans; ++i)
    users += "  - {id: " + std::to_string(i) + ", login: user" + std::to_string(i) + ", name: User " + std::to_string(i) +
             ", salt: 62656e6368, hash: 1f3621ed215bb97cad0c03a098df9a1dc3e484ed91030dc21139c15f4dbf6bbe, iterations: 1}\n";
  dir.write("users.yaml", users);
  DevUserService ums;
  umsPort = ums.port();
  ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  int a = startNode("a");
  startNode("b");
  std::string idAgent;
  auto agent = agentIn(ports["b"], "key-a", "lobby", &idAgent);
  ASSERT_TRUE(agent);
  // The agent is known on node a before anyone signs in there; nothing else is waited for.
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 1 agents"));

  std::vector<std::unique_ptr<WsClient>> humans;
  std::vector<int64_t> counts;
  std::chrono::steady_clock::duration slowestJoin{};
  for (int i = 1; i <= kHumans; ++i) {
    auto human = WsClient::connect(a, "/ws", {"Cookie: t=" + ums.signIn("user" + std::to_string(i), "pw")});
    ASSERT_TRUE(human) << i;
    ASSERT_TRUE(human->receive()) << i;
    auto asked = std::chrono::steady_clock::now();
    human->send(R"({"type":"join","channel":"general"})");
    auto joined = human->receiveContaining(R"("type":"join")");
    ASSERT_TRUE(joined) << i;
    human->send(chatIn("#user_" + std::to_string(i), "first " + std::to_string(i), "fresh" + std::to_string(i)));
    slowestJoin = std::max(slowestJoin, std::chrono::steady_clock::now() - asked);
    counts.push_back(memberCount(*joined));
    humans.push_back(std::move(human));
  }
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 2), kHumans) << "join answers counting the agent";

  std::set<std::string> joinedSeen, firstSeen;
  while (joinedSeen.size() < kHumans || firstSeen.size() < kHumans) {
    auto m = agent->receive(5s);
    if (!m) break;
    auto v = bj::parse(*m).as_object();
    std::string channel = v.contains("channel") ? std::string(v.at("channel").as_string()) : "";
    if (v.contains("type") && v.at("type") == "user_joined") {
      EXPECT_TRUE(joinedSeen.insert(channel).second) << *m;
    } else if (const auto* payload = v.if_contains("payload"); payload && m->find("\"first ") != std::string::npos) {
      EXPECT_TRUE(firstSeen.insert(channel).second) << *m;
    }
  }
  EXPECT_EQ(joinedSeen.size(), size_t{kHumans}) << "user_joined events the agent got";
  EXPECT_EQ(firstSeen.size(), size_t{kHumans}) << "first messages the agent got";
  std::cout << "[ figures  ] first messages after a join across nodes: " << firstSeen.size() << " of " << kHumans
            << ", user_joined: " << joinedSeen.size() << " of " << kHumans << "; the slowest join answer took "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowestJoin).count() << " us\n";
}

}  // namespace
}  // namespace halyx::testing
