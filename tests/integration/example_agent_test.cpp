// The example agent against the real hub: a signed-in human gets a streamed reply, and a stop
// request ends it early.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;

class ExampleAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "s3cret"})) << ums.failure();
    dir.write("channels/default.yaml", "moderator: {enabled: true, strategy: direct}\n");
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [demo-key]\nchannel_config_dir: channels\n");
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
    agent = std::make_unique<Process>(HALYX_EXAMPLE_AGENT_BINARY,
                                      std::vector<std::string>{"--port", std::to_string(port), "--key", "demo-key"},
                                      dir.path());
    // The agent is ready once it has joined.
    for (int i = 0; i < 250 && agent->out().find("joined") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_THAT(agent->out(), HasSubstr("joined")) << agent->err();

    human = WsClient::connect(port, "/ws", {"Cookie: t=" + ums.signIn("ann", "s3cret")});
    ASSERT_TRUE(human);
    human->receive();
    human->send(R"({"type":"join","channel":"general"})");
    ASSERT_TRUE(human->receiveContaining(R"("type":"join")"));
  }
  // The pieces of one reply up to its "finished": their texts, and how many there were.
  std::pair<std::string, int> reply(bool stopAfterFirst = false, const std::string& session = "") {
    std::string text;
    int pieces = 0;
    for (;;) {
      auto m = human->receiveContaining("\"chat\"");
      if (!m) return {text + "<timed out>", pieces};
      auto data = bj::parse(*m).at("payload").at("data");
      if (data.at("status") == "finished") return {text, pieces};
      text += data.at("content").as_string();
      if (++pieces == 1 && stopAfterFirst)
        human->send(R"({"type":"stop_stream","channel":"#user_1","session_id":")" + session +
                    R"(","payload":{"type":"stop_stream","data":{"reason":"user_requested"}}})");
    }
  }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub, agent;
  std::unique_ptr<WsClient> human;
};

TEST_F(ExampleAgentTest, StreamsAReplyAndStopsWhenAsked) {
  human->send(R"({"channel":"general","payload":{"type":"chat","data":{"content":"hi there","role":"user"}}})");
  auto ack = human->receiveContaining("message_ack");
  ASSERT_TRUE(ack);
  std::string session(bj::parse(*ack).at("session_id").as_string());
  auto [text, pieces] = reply();
  EXPECT_THAT(text, ::testing::StartsWith("You said: \"hi there\". I am the example agent"));
  EXPECT_GT(pieces, 3);

  human->send(R"({"channel":"general","session_id":")" + session +
              R"(","payload":{"type":"chat","data":{"content":"again","role":"user"}}})");
  auto [cut, stoppedAfter] = reply(true, session);
  EXPECT_LT(stoppedAfter, pieces);
  EXPECT_THAT(cut, ::testing::StartsWith("You said: \"again\""));
}

}  // namespace
}  // namespace halyx::testing
