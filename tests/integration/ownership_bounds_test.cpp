// One client can neither dodge its limits, hold more than its share, nor reach into another
// user's conversation: the windows belong to the participant and the routed channel, connections
// and new sessions are bounded, agents' own joins are bounded, and sessions belong to their
// channel for every path that names one (chat, pieces, stops, history requests).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/sqlite.hpp"
#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class OwnershipBoundsTest : public ::testing::Test {
 protected:
  void start(const std::string& limits) {
    ASSERT_TRUE(ums.addUser(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "bob", "--password", "pw"})) << ums.failure();
    dir.write("channels/default.yaml", "secretary:\n  enabled: true\n  compression_threshold: 100000\n");
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [key-a]\nname: \"\"\nchannel_config_dir: channels\nlimits: " + limits +
                                "\n");
    restart();
  }
  void restart() {
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
  }
  std::string cookie(const std::string& login) { return "Cookie: t=" + ums.signIn(login, "pw"); }
  std::unique_ptr<WsClient> human(const std::string& login) { return joinedClient(port, "/ws", "general", {cookie(login)}); }
  std::unique_ptr<WsClient> agent(const std::string& channel = "lobby") {
    return joinedClient(port, "/ws?api_key=key-a", channel);
  }
  // The status line of an upgrade that is refused, or "" when it succeeds.
  std::string upgradeStatus(const std::string& target, const std::string& header = "") {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                      (header.empty() ? "" : header + "\r\n") + "\r\n";
    std::string answer = rawExchange(port, req, 1s);
    return answer.substr(0, answer.find("\r\n"));
  }
  static std::string chat(const std::string& channel, const std::string& session, const std::string& data) {
    return R"({"channel":")" + channel + "\"," + (session.empty() ? "" : R"("session_id":")" + session + R"(",)") +
           R"("payload":{"type":"chat","data":)" + data + "}}";
  }
  static std::string historyRequest(const std::string& channel, const std::string& session) {
    return R"({"channel":")" + channel + R"(","payload":{"type":"request_history","data":{"session_id":")" + session +
           R"("}}})";
  }
  // The code of the next error event the client gets.
  static std::string errorCode(WsClient& c) {
    auto event = c.receiveContaining(R"("type":"error")");
    return event ? std::string(bj::parse(*event).at("data").at("code").as_string()) : "(nothing)";
  }
  int64_t count(const std::string& sql, const std::string& arg) {
    auto db = sql::Database::open((dir.path() / "data/halyx.db").string());
    EXPECT_TRUE(db);
    int64_t n = -1;
    (void)(*db)->query(sql, {arg}, [&](const sql::Row& r) {
      n = r.integer(0);
      return Status{};
    });
    return n;
  }
  // Ann's new session, once recorded.
  std::string annsSession(WsClient& ann) {
    ann.send(chat("#user_1", "", R"({"content":"ann's own words"})"));
    auto ack = ann.receiveContaining("message_ack");
    EXPECT_TRUE(ack);
    return ack ? std::string(bj::parse(*ack).at("session_id").as_string()) : "";
  }
  bool logged(const std::string& text) { return logGets(dir, text); }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
};

TEST_F(OwnershipBoundsTest, WindowsBelongToTheParticipantAndTheRoutedChannel) {
  start("{connections_per_human: 2, connections_per_agent_key: 3, history_requests_per_window: 3}");
  auto listener = agent();
  auto ann = human("ann");
  auto annAgain = human("ann");
  ASSERT_TRUE(listener && ann && annAgain);
  std::string session = annsSession(*ann);
  ASSERT_TRUE(listener->receiveContaining("ann's own words"));

  // Every name is redirected to Ann's channel and counted there, whichever connection sends it:
  // ten messages pass in all (the first opened the session), and no name opens another window.
  for (int i = 1; i < 10; ++i) {
    WsClient& via = i % 2 ? *annAgain : *ann;
    via.send(chat("channel-" + std::to_string(i), session, R"({"content":"n)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(listener->receiveContaining("\"n" + std::to_string(i) + "\"")) << i;
  }
  for (const char* name : {"#user_1", "another-name", "user_1"}) {
    ann->send(chat(name, session, R"({"content":"over"})"));
    EXPECT_EQ(errorCode(*ann), "RATE_LIMITED") << name;
  }
  annAgain->send(chat("fresh", "", R"({"content":"over too"})"));
  EXPECT_EQ(errorCode(*annAgain), "RATE_LIMITED");
  EXPECT_FALSE(listener->receiveContaining("over", 300ms));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE created_by = ?", "user_1"), 1);

  // History requests have their window too.
  for (int i = 0; i < 3; ++i) {
    ann->send(historyRequest("#user_1", session));
    EXPECT_TRUE(ann->receiveContaining("history_response")) << i;
  }
  ann->send(historyRequest("#user_1", session));
  EXPECT_EQ(errorCode(*ann), "RATE_LIMITED");

  // Connections are bounded per human and per agent key; one closing makes room.
  EXPECT_EQ(upgradeStatus("/ws", cookie("ann")), "HTTP/1.1 429 Too Many Requests");
  EXPECT_TRUE(logged("handleWebSocket: too many connections for user_1"));
  // A browser cannot read an upgrade's status: asked plainly, the address says the same, and
  // to someone with room a plain request is still only told to upgrade.
  EXPECT_EQ(fetch(port, "GET", "/ws", {cookie("ann")}).status, 429);
  EXPECT_EQ(fetch(port, "GET", "/ws", {cookie("bob")}).status, 426);
  auto second = agent(), third = agent();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(upgradeStatus("/ws?api_key=key-a"), "HTTP/1.1 429 Too Many Requests");
  auto bob = human("bob");  // others are not affected
  EXPECT_TRUE(bob);
  annAgain->close();
  EXPECT_TRUE(waitUntil([&] { return logGets(dir, "connection cleaned up for user_1"); }));
  EXPECT_TRUE(human("ann"));
}

TEST_F(OwnershipBoundsTest, ASessionBelongsToItsChannel) {
  start("{}");
  auto listener = agent();
  auto ann = human("ann");
  auto bob = human("bob");
  ASSERT_TRUE(listener && ann && bob);
  std::string session = annsSession(*ann);
  ASSERT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM messages_index WHERE session_id = ?", session) == 1; }));

  // Bob names Ann's session: his chat, a stop of her reply, and the agent's pieces in his channel
  // all go nowhere.
  bob->send(chat("#user_2", session, R"({"content":"bob's intrusion"})"));
  bob->send(R"({"type":"stop_stream","channel":"#user_2","session_id":")" + session +
            R"(","payload":{"type":"stop_stream","data":null}})");
  listener->send(chat("#user_2", session, R"({"content":"piece","status":"reply","index":0})"));
  listener->send(chat("#user_2", session, R"({"content":"","status":"finished"})"));
  EXPECT_FALSE(listener->receiveContaining("intrusion", 300ms));
  EXPECT_FALSE(listener->receiveContaining("stop_stream", 10ms));
  EXPECT_FALSE(bob->receiveContaining("piece", 10ms));
  EXPECT_TRUE(logged("session belongs to another channel"));
  // Bob cannot read it either; the agent, a member of Ann's channel, can.
  bob->send(historyRequest("#user_1", session));
  EXPECT_TRUE(bob->silentFor(300ms));
  EXPECT_TRUE(logged("handleRequestHistory: user_2 is not a member of #user_1"));
  listener->send(historyRequest("#user_1", session));
  EXPECT_TRUE(listener->receiveContaining("ann's own words"));

  // Ann's session is as she left it; nothing of Bob's was kept anywhere.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index WHERE session_id = ?", session), 1);
  EXPECT_EQ(count("SELECT message_count FROM sessions WHERE id = ?", session), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/messages/#user_2" / (session + ".json")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/messages/#user_2/parts" / session));

  // An id no channel has is taken by the first channel that uses it, and then only by that one.
  bob->send(chat("#user_2", "bobs-own-id", R"({"content":"mine"})"));
  EXPECT_TRUE(listener->receiveContaining("mine"));
  ann->send(chat("#user_1", "bobs-own-id", R"({"content":"not yours"})"));
  EXPECT_FALSE(listener->receiveContaining("not yours", 300ms));
}

TEST_F(OwnershipBoundsTest, NewSessionsAndAgentJoinsAreBounded) {
  start("{sessions_per_hour: 2, agent_joins: 2}");
  auto listener = agent("lobby");  // its first own join
  auto ann = human("ann");
  ASSERT_TRUE(listener && ann);
  std::string first = annsSession(*ann);
  annsSession(*ann);
  ann->send(chat("#user_1", "", R"({"content":"a third"})"));
  EXPECT_EQ(errorCode(*ann), "SESSION_LIMIT");
  EXPECT_FALSE(listener->receiveContaining("a third", 300ms));
  ann->send(chat("#user_1", first, R"({"content":"in an old one"})"));  // still fine
  EXPECT_TRUE(listener->receiveContaining("in an old one"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE created_by = ?", "user_1"), 2);

  listener->send(R"({"type":"join","channel":"second"})");
  EXPECT_TRUE(listener->receiveContaining(R"("type":"join","channel":"#second")"));
  listener->send(R"({"type":"join","channel":"third"})");
  EXPECT_EQ(errorCode(*listener), "CHANNEL_LIMIT");
  // Leaving and coming back costs nothing; the count outlives a restart.
  listener->send(R"({"type":"leave","channel":"second"})");
  listener->send(R"({"type":"join","channel":"second"})");
  EXPECT_TRUE(listener->receiveContaining(R"("type":"join","channel":"#second")"));
  listener.reset();
  ann.reset();
  hub->signal(SIGTERM);
  ASSERT_TRUE(hub->wait());
  restart();
  auto again = agent("second");
  ASSERT_TRUE(again);
  again->send(R"({"type":"join","channel":"fourth"})");
  EXPECT_EQ(errorCode(*again), "CHANNEL_LIMIT");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_members WHERE channel_id = ?", "#fourth"), 0);
}

}  // namespace
}  // namespace halyx::testing
