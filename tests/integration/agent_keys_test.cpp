// Agent keys with names, channels and rates, from the configuration, a keys file or the
// environment, and reloaded on SIGHUP: over real sockets against the real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class AgentKeysTest : public ::testing::Test {
 protected:
  // Starts the user service (ann is user_1, bob user_2) and the hub with the given `api_keys`
  // lines and anything else in `extra`.
  void startServer(const std::string& apiKeys, const std::string& extra = "") {
    ASSERT_TRUE(ums.addUser(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--name", "Ann", "--password", "pw"}))
        << ums.failure();
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "bob", "--name", "Bob", "--password", "pw"}))
        << ums.failure();
    dir.write("channels/default.yaml", "moderator: {enabled: false}\n");
    writeConfig(apiKeys, extra);
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
  }
  void writeConfig(const std::string& apiKeys, const std::string& extra = "") {
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\nchannel_config_dir: channels\napi_keys:\n" + apiKeys + extra);
  }
  // An agent connected with the key (its "connected" event read); null when refused.
  std::unique_ptr<WsClient> agent(const std::string& key, std::string* failure = nullptr) {
    auto c = WsClient::connect(port, "/ws?api_key=" + key, {}, failure);
    if (c) EXPECT_TRUE(c->receiveContaining("\"connected\""));
    return c;
  }
  std::unique_ptr<WsClient> joinedAgent(const std::string& key, const std::string& channel) {
    auto c = agent(key);
    EXPECT_TRUE(c) << key;
    if (!c) return c;
    c->send(R"({"type":"join","channel":")" + channel + R"("})");
    EXPECT_TRUE(c->receiveContaining(R"("type":"join")"));
    return c;
  }
  // A signed-in human in its own channel.
  std::unique_ptr<WsClient> human(const std::string& login) {
    auto c = WsClient::connect(port, "/ws", {"Cookie: t=" + ums.signIn(login, "pw")});
    EXPECT_TRUE(c);
    if (!c) return c;
    EXPECT_TRUE(c->receiveContaining("\"connected\""));
    c->send(R"({"type":"join","channel":"general"})");
    EXPECT_TRUE(c->receiveContaining(R"("type":"join")"));
    return c;
  }
  // A chat message in the channel's own session (a session belongs to one channel and owner).
  static std::string chat(const std::string& channel, const std::string& content) {
    return R"({"channel":")" + channel + R"(","session_id":"s-)" + channel.substr(1) +
           R"(","payload":{"type":"chat","data":{"content":")" + content + R"("}}})";
  }
  std::string log() { return dir.read("logs/log"); }
  bool logged(const std::string& text) { return logGets(dir, text); }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
};

TEST_F(AgentKeysTest, ANamedKeysNameIsWhatHumansSee) {
  startServer("  - {key: named-key, name: Writer}\n  - plain-key\n");
  auto ann = human("ann");
  auto writer = agent("named-key");
  // The name a join asks for does not replace the key's name.
  writer->send(R"({"type":"join","channel":"user_1","username":"Impostor"})");
  ASSERT_TRUE(writer->receiveContaining(R"("type":"join")"));
  auto joined = ann->receiveContaining("user_joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(bj::parse(*joined).at("username"), "Writer");

  writer->send(chat("#user_1", "hello from the writer"));
  auto said = ann->receiveContaining("hello from the writer");
  ASSERT_TRUE(said);
  EXPECT_EQ(bj::parse(*said).at("from_username"), "Writer");

  // A plain key keeps the configured `name` ("Assistant"), and a join may still rename it.
  auto plain = agent("plain-key");
  plain->send(R"({"type":"join","channel":"user_1","username":"Helper"})");
  auto plainJoined = ann->receiveContaining("user_joined");
  ASSERT_TRUE(plainJoined);
  EXPECT_EQ(bj::parse(*plainJoined).at("username"), "Helper");
  EXPECT_THAT(log(), Not(HasSubstr("named-key")));
}

TEST_F(AgentKeysTest, AScopedKeyJoinsAndIsPulledOnlyWhereItMay) {
  startServer("  - {key: ops-key, channels: [ops, \"#team-*\"]}\n  - plain-key\n");
  auto scoped = joinedAgent("ops-key", "ops");  // registered before any human is here
  auto plain = joinedAgent("plain-key", "ops");
  ASSERT_TRUE(scoped->receiveContaining("user_joined"));  // the plain agent in #ops

  scoped->send(R"({"type":"join","channel":"team-red"})");
  EXPECT_EQ(scoped->receive(), R"({"type":"join","channel":"#team-red","member_count":1})");
  for (const char* outside : {"user_1", "#lobby", "team"}) {
    scoped->send(R"({"type":"join","channel":")" + std::string(outside) + R"("})");
    auto refused = scoped->receive();
    ASSERT_TRUE(refused) << outside;
    std::string channel = std::string(outside).starts_with('#') ? outside : "#" + std::string(outside);
    EXPECT_EQ(*refused, R"({"type":"error","data":{"code":"CHANNEL_NOT_ALLOWED","message":"Channel not allowed: this agent's key does not cover )" +
                            channel + R"(."}})");
    EXPECT_TRUE(logged("handleJoin: agent_")) << log();
  }
  EXPECT_TRUE(logged("may not join #lobby: outside its key's channels")) << log();

  // A human's channel pulls in the agent that may see it, not the scoped one.
  auto ann = human("ann");
  EXPECT_TRUE(plain->receiveContaining(R"("channel":"#user_1","participant_id":"user_1")"));
  EXPECT_TRUE(scoped->silentFor(300ms));
  ann->send(chat("#user_1", "only for the plain agent"));
  EXPECT_TRUE(plain->receiveContaining("only for the plain agent"));
  EXPECT_TRUE(scoped->silentFor(300ms));

  // An agent that registers after the humans are here is put only into channels it may see.
  auto bob = human("bob");
  auto late = joinedAgent("ops-key", "ops");
  bob->send(chat("#user_2", "bob speaks"));
  EXPECT_TRUE(plain->receiveContaining("bob speaks"));
  EXPECT_TRUE(late->silentFor(300ms));
}

TEST_F(AgentKeysTest, AKeysRateIsItsChatWindow) {
  startServer("  - {key: slow-key, rate: 3}\n  - plain-key\n");
  auto slow = joinedAgent("slow-key", "ops");
  auto listener = joinedAgent("plain-key", "ops");
  for (int i = 0; i < 5; ++i) slow->send(chat("#ops", "m" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(listener->receiveContaining("\"m" + std::to_string(i) + "\"")) << i;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(slow->receiveContaining("RATE_LIMITED")) << i;
  EXPECT_FALSE(listener->receiveContaining("\"m3\"", 300ms));
  // The other key keeps the agents' default window.
  for (int i = 0; i < 20; ++i) listener->send(chat("#ops", "p" + std::to_string(i)));
  EXPECT_TRUE(slow->receiveContaining("\"p19\""));
  EXPECT_TRUE(listener->silentFor(200ms));
}

TEST_F(AgentKeysTest, KeysFromAFileAndFromTheEnvironment) {
  ::setenv("HALYX_TEST_AGENT_SECRET", "env-secret-key", 1);
  dir.write("secrets/keys.yaml", "- {key: file-key, name: FromFile}\n");
  startServer("  - \"${HALYX_TEST_AGENT_SECRET}\"\n", "api_keys_file: secrets/keys.yaml\n");
  EXPECT_TRUE(agent("env-secret-key"));
  auto fromFile = joinedAgent("file-key", "ops");
  auto other = agent("env-secret-key");
  other->send(R"({"type":"join","channel":"ops"})");
  auto seen = fromFile->receiveContaining("user_joined");
  ASSERT_TRUE(seen);
  std::string failure;
  EXPECT_FALSE(agent("${HALYX_TEST_AGENT_SECRET}", &failure));  // the reference itself is no key
  EXPECT_EQ(failure, "401 Unauthorized\n");
  EXPECT_TRUE(logged("API Key authentication enabled with 2 keys")) << log();
  EXPECT_THAT(log(), Not(HasSubstr("env-secret-key")));
}

TEST_F(AgentKeysTest, AnUnsetVariableStopsTheStartNamingIt) {
  ::unsetenv("HALYX_TEST_MISSING_SECRET");
  ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  writeConfig("  - keep-me-secret\n  - {key: \"prefix-${HALYX_TEST_MISSING_SECRET}\"}\n");
  Process p(HALYX_BINARY, {"-c", "halyx.yaml"}, dir.path());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_THAT(p.err(), HasSubstr("ERROR: yaml: line 6: api_keys entry: environment variable HALYX_TEST_MISSING_SECRET "
                                 "is not set or empty"));
  EXPECT_THAT(p.err(), Not(HasSubstr("prefix-")));
  EXPECT_THAT(p.err(), Not(HasSubstr("keep-me-secret")));
}

TEST_F(AgentKeysTest, SighupAddsAndRemovesKeysWithoutDroppingOthers) {
  startServer("  - keep-key-0001\n  - drop-key-0002\n");
  auto keep = joinedAgent("keep-key-0001", "ops");
  auto drop = joinedAgent("drop-key-0002", "ops");
  ASSERT_TRUE(keep->receiveContaining("user_joined"));
  auto ann = human("ann");
  std::string failure;
  EXPECT_FALSE(agent("new-key-00003", &failure));

  writeConfig("  - keep-key-0001\n  - {key: new-key-00003, name: Newcomer}\n");
  hub->signal(SIGHUP);
  ASSERT_TRUE(logged("Agent keys reloaded: 2 keys (1 added, 1 removed), 1 connections closed")) << log();
  EXPECT_EQ(drop->closedWith(), (std::pair<int, std::string>{1008, "API key removed"}));
  EXPECT_TRUE(keep->receiveContaining("user_left"));  // the others are told, and stay
  EXPECT_FALSE(agent("drop-key-0002", &failure));
  EXPECT_EQ(failure, "401 Unauthorized\n");
  auto newcomer = agent("new-key-00003");
  ASSERT_TRUE(newcomer);
  newcomer->send(R"({"type":"join","channel":"ops"})");
  auto joined = keep->receiveContaining("user_joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(bj::parse(*joined).at("username"), "Newcomer");
  ann->send(chat("#user_1", "still here"));
  EXPECT_TRUE(keep->receiveContaining("still here"));

  // A reload that cannot be used keeps the keys in use.
  writeConfig("  - {key: keep-key-0001, rate: none}\n");
  hub->signal(SIGHUP);
  ASSERT_TRUE(logged("Agent keys not reloaded, keeping the 2 current keys: yaml: line")) << log();
  EXPECT_TRUE(agent("new-key-00003"));
  keep->send(chat("#ops", "after the bad reload"));
  EXPECT_TRUE(newcomer->receiveContaining("after the bad reload"));
  EXPECT_THAT(log(), Not(HasSubstr("keep-key-0001")));
}

}  // namespace
}  // namespace halyx::testing
