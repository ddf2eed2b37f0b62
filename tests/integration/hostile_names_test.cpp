// Session ids and channel names become file and directory names of the recordings: a signed-in
// user must not reach another user's files through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "platform/sqlite.hpp"
#include "storage/session_file.hpp"
#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ums.addUser(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "eve", "--password", "pw"})) << ums.failure();
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "bob", "--password", "pw"})) << ums.failure();
    dir.write("channels/default.yaml", "secretary:\n  enabled: true\n  compression_threshold: 100000\n");
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [key-a]\nname: \"\"\nchannel_config_dir: channels\n");
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
    agent = joinedClient(port, "/ws?api_key=key-a", "lobby");
    ASSERT_TRUE(agent);
    eve = human("eve");  // user_1
    bob = human("bob");  // user_2
  }
  // A signed-in human; joining puts it in its own channel.
  std::unique_ptr<WsClient> human(const std::string& login) {
    auto c = joinedClient(port, "/ws", "general", {"Cookie: t=" + ums.signIn(login, "pw")});
    EXPECT_TRUE(agent->receiveContaining("user_joined"));
    return c;
  }
  static std::string message(const std::string& channel, const std::string& session, const std::string& type,
                             const std::string& data) {
    return R"({"channel":")" + channel + R"(","session_id":)" + bj::serialize(bj::value(session)) +
           R"(,"payload":{"type":")" + type + R"(","data":)" + data + "}}";
  }
  int64_t indexRows(const std::string& session) {
    auto db = sql::Database::open((dir.path() / "data/halyx.db").string());
    EXPECT_TRUE(db);
    int64_t n = -1;
    (void)(*db)->query("SELECT COUNT(*) FROM messages_index WHERE session_id = ?", {session}, [&](const sql::Row& r) {
      n = r.integer(0);
      return Status{};
    });
    return n;
  }
  bool logged(const std::string& text) { return logGets(dir, text); }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
  std::unique_ptr<WsClient> agent, eve, bob;
};

TEST_F(HostileNamesTest, ASessionIdThatClimbsOutReachesNoOtherUsersFiles) {
  // Bob's conversation, recorded.
  bob->send(message("#user_2", "", "chat", R"({"content":"bob's secret"})"));
  auto ack = bob->receiveContaining("message_ack");
  ASSERT_TRUE(ack);
  std::string session(bj::parse(*ack).at("session_id").as_string());
  std::string bobsFile = "data/messages/#user_2/" + session + ".json";
  ASSERT_TRUE(waitUntil([&] { return indexRows(session) == 1; }));
  std::string before = dir.read(bobsFile);
  ASSERT_FALSE(before.empty());

  // Eve, and the agent in Eve's channel, write a fragment through a climbing session id and then
  // ask for fragments to be joined and cleaned up.
  // (Eve sends fewer: a human's chat is limited to ten messages in ten seconds.)
  for (const std::string& hostile :
       std::vector<std::string>{"../../#user_2", "../#user_2/x", "..", "../../#user_2/" + session, "a\\b"}) {
    for (WsClient* sender : {eve.get(), agent.get()}) {
      if (sender == eve.get() && hostile != "../../#user_2" && hostile != "../#user_2/x") continue;
      sender->send(message("#user_1", hostile, "chat", R"({"content":"","status":"reply","index":0})"));
      sender->send(message("#user_1", hostile, "stop_stream", R"({"reason":"user_requested"})"));
      sender->send(message("#user_1", hostile, "chat", R"({"content":"","status":"finished"})"));
    }
  }
  EXPECT_TRUE(logged("handleMessage: route failed for user_1: invalid session_id"));
  EXPECT_TRUE(logged("handleMessage: route failed for agent_"));
  // A message of Eve's that is recorded marks the end of what she sent.
  eve->send(message("#user_1", "", "chat", R"({"content":"done"})"));
  auto eveAck = eve->receiveContaining("message_ack");
  ASSERT_TRUE(eveAck);
  std::string eveSession(bj::parse(*eveAck).at("session_id").as_string());
  ASSERT_TRUE(waitUntil([&] { return indexRows(eveSession) == 1; }));

  EXPECT_EQ(dir.read(bobsFile), before);
  EXPECT_EQ(indexRows(session), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "data/messages/#user_2/parts"));
  EXPECT_FALSE(fs::exists(dir.path() / "data/messages/#user_1/parts"));
  EXPECT_FALSE(fs::exists(dir.path() / "data/#user_2"));
}

TEST_F(HostileNamesTest, ChannelNamesThatAreNotOnePathComponentCannotBeJoined) {
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "x\ty", std::string(200, 'c')}) {
    agent->send(R"({"type":"join","channel":)" + bj::serialize(bj::value(name)) + "}");
    EXPECT_TRUE(logged("handleJoin: invalid channel name")) << name;
  }
  agent->send(R"({"type":"join","channel":"fine"})");
  auto joined = agent->receiveContaining("\"join\"");
  ASSERT_TRUE(joined);
  EXPECT_NE(joined->find(R"("channel":"#fine")"), std::string::npos) << *joined;  // the only join answered
  // History requests name their channel and session as stored: the same rule.
  agent->send(R"({"channel":"#user_2/..","payload":{"type":"request_history","data":{"session_id":"s"}}})");
  EXPECT_TRUE(logged("handleRequestHistory: invalid channel or session_id from agent_"));
  agent->send(R"({"channel":"#user_2","payload":{"type":"request_history","data":{"session_id":"../x"}}})");
  EXPECT_FALSE(agent->receiveContaining("history_response", 300ms));
}

}  // namespace
}  // namespace halyx::testing
