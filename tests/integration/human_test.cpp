// Humans sign in at the dev user service and meet agents in their dedicated channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

using ::testing::HasSubstr;

// Runs a hub against a user service that knows one user, Ann, in a fresh directory for each test.
// Members are destroyed in reverse order of declaration, so the hub goes before the user service,
// and the directory both work in goes last.
class HumanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user service starts first because its port goes into the hub's configuration.
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--name", "Ann", "--password", "s3cret"}))
        << ums.failure();
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [agent-key-1]\n");
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    // Without this wait the first connection could come before the hub listens.
    ASSERT_TRUE(waitForPort(port)) << hub->err();
  }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
};

TEST_F(HumanTest, SignInAndMeetTheAgentsInTheDedicatedChannel) {
  EXPECT_EQ(ums.signIn("ann", "wrong"), "");
  std::string token = ums.signIn("ann", "s3cret");
  ASSERT_EQ(token.size(), 64u);

  auto agent = WsClient::connect(port, "/ws?api_key=agent-key-1");
  ASSERT_TRUE(agent);
  agent->receive();
  agent->send(R"({"type":"join","channel":"ops"})");
  ASSERT_TRUE(agent->receiveContaining("\"join\""));

  std::string failure;
  auto human = WsClient::connect(port, "/ws", {"Cookie: lang=zh; t=" + token}, &failure);
  ASSERT_TRUE(human) << failure;
  EXPECT_EQ(human->receive(), R"({"type":"connected","data":{"participant_id":"user_1","kind":"human"}})");
  human->send(R"({"type":"join","channel":"general"})");
  // The agent is pulled in before the join is answered, and counted: someone can answer.
  EXPECT_EQ(human->receive(), R"({"type":"join","channel":"#user_1","member_count":2})");
  EXPECT_EQ(agent->receive(),
            R"({"type":"user_joined","channel":"#user_1","participant_id":"user_1","kind":"human","username":"Ann","member_count":2})");

  human->send(R"({"type":"leave","channel":"general"})");  // not its channel: nothing happens
  EXPECT_TRUE(agent->silentFor(std::chrono::milliseconds(300)));
  human->send(R"({"type":"leave","channel":"#user_1"})");
  EXPECT_EQ(agent->receive(), R"({"type":"user_left","channel":"#user_1","participant_id":"user_1","member_count":1})");

  // A token the service does not know is refused before the upgrade.
  EXPECT_FALSE(WsClient::connect(port, "/ws", {"Cookie: t=" + std::string(64, 'f')}, &failure));
  EXPECT_EQ(failure, "401 Unauthorized\n");
  // The agent key never reached the user service: the agent was accepted without asking it.
  EXPECT_THAT(dir.read("logs/log"), ::testing::Not(HasSubstr("agent-key-1")));
}

// Asks the user service directly, without the hub in between.
TEST_F(HumanTest, DevServiceAnswersTheSignInSpecification) {
  std::string res = httpRequest(ums.port(), "GET", "/api/um/login/spec?realm=halyx");
  EXPECT_EQ(statusOf(res), 200);
  EXPECT_THAT(bodyOf(res), HasSubstr(R"("code":200,"data":{"auths":[{"id":1,)"));
  // The service keeps its users in this file: it must hold a hash and not the password given in
  // SetUp.
  std::string users = dir.read("users.yaml");
  EXPECT_THAT(users, HasSubstr("hash: "));
  EXPECT_THAT(users, ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace halyx::testing
