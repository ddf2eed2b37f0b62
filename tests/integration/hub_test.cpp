// The hub over real sockets: authentication, upgrade refusals, membership events, limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kKeyA = "sk_alpha_0001";   // three parts: shows as "alpha"
constexpr const char* kKeyB = "plainkeyb";       // one part: no name from the key

// Each case runs against a server with all CPUs and against one kept to a single CPU, whose
// single I/O thread serves the connections without strands and writes replies inline.
class HubTest : public ::testing::TestWithParam<bool> {
 protected:
  void startServer(const std::string& extra = "") {
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nname: \"\"\nums: http://127.0.0.1:" +
                                std::to_string(freePort()) + "\napi_keys: [" + kKeyA + ", " + kKeyB + "]\n" + extra);
    proc = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path(), GetParam());
    ASSERT_TRUE(waitForPort(port)) << proc->err();
  }
  std::unique_ptr<WsClient> agent(const std::string& key, bool reading = true) {
    std::string failure;
    auto c = WsClient::connect(port, "/ws?api_key=" + key, {}, &failure, reading);
    EXPECT_TRUE(c) << failure;
    return c;
  }
  std::string log() { return dir.read("logs/log"); }
  // The log is written by a background thread: wait until the line shows up.
  bool logged(const std::string& text) { return logGets(dir, text); }

  TempDir dir;
  int port = freePort();
  std::unique_ptr<Process> proc;
};

TEST_P(HubTest, RefusesBeforeUpgrading) {
  startServer();
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"/ws", {"Upgrade: websocket", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 401,
       "Unauthorized\n"},
      {"/ws?token=" + std::string(kKeyA), {}, 401, "Unauthorized\n"},
      {"/ws?t=x", {"Authorization: " + std::string(kKeyA)}, 401, "Unauthorized\n"},
      {"/ws?api_key=" + std::string(kKeyA), {}, 426,
       "WebSocket protocol violation: Connection header \"close\" does not contain Upgrade\n"},
  };
  for (const auto& c : cases) {
    std::string res = refusedUpgrade(port, c.target, c.headers);
    EXPECT_EQ(statusOf(res), c.status) << c.target;
    EXPECT_EQ(bodyOf(res), c.body) << c.target;
  }
  std::string failure;
  EXPECT_FALSE(WsClient::connect(port, "/ws?api_key=" + std::string(kKeyA), {"Origin: http://evil.example"}, &failure));
  EXPECT_EQ(failure, "403 request Origin \"http://evil.example\" is not authorized for Host \"127.0.0.1:" +
                         std::to_string(port) + "\"\n");
  EXPECT_TRUE(WsClient::connect(port, "/ws?api_key=" + std::string(kKeyA), {"Origin: http://127.0.0.1:" + std::to_string(port)}));

  // No whole key in the log: at most its first eight characters.
  EXPECT_TRUE(logged("handleWebSocket: auth failed, token=sk_alpha..., err=invalid token format: missing Bearer prefix")) << log();
  EXPECT_THAT(log(), ::testing::Not(HasSubstr(kKeyA)));
  EXPECT_TRUE(logged("Auth adapter initialized: composite(ums+apikey)")) << log();
}

TEST_P(HubTest, AgentsJoinLeaveAndDisconnect) {
  startServer();
  auto a = agent(kKeyA);
  auto connected = a->receive();
  ASSERT_TRUE(connected);
  EXPECT_THAT(*connected, ::testing::MatchesRegex(
                              R"(\{"type":"connected","data":\{"participant_id":"agent_[0-9a-f]{16}","kind":"agent"\}\})"));
  std::string idA = connected->substr(connected->find("agent_"), 22);

  a->send(R"({"type":"join","channel":"ops"})");
  EXPECT_EQ(a->receive(), R"({"type":"join","channel":"#ops","member_count":1})");

  auto b = agent(kKeyB);
  std::string connectedB = *b->receive();
  std::string idB = connectedB.substr(connectedB.find("agent_"), 22);
  b->send(R"({"type":"join","channel":"#ops","username":"Bee"})");
  EXPECT_EQ(b->receive(), R"({"type":"join","channel":"#ops","member_count":2})");
  EXPECT_EQ(a->receive(), R"({"type":"user_joined","channel":"#ops","participant_id":")" + idB +
                              R"(","kind":"agent","username":"Bee","member_count":2})");

  b->send(R"({"type":"join","channel":"#ops"})");  // already a member: nothing
  EXPECT_TRUE(a->silentFor(std::chrono::milliseconds(300)));
  b->send(R"({"type":"leave","channel":"elsewhere"})");  // not a member: nothing
  b->send(R"({"type":"leave","channel":"ops"})");
  EXPECT_EQ(a->receive(), R"({"type":"user_left","channel":"#ops","participant_id":")" + idB + R"(","member_count":1})");
  EXPECT_TRUE(b->silentFor(std::chrono::milliseconds(200)));

  b->send(R"({"type":"join","channel":"#ops"})");
  ASSERT_TRUE(a->receiveContaining("user_joined"));
  b->close();
  EXPECT_EQ(a->receive(), R"({"type":"user_left","channel":"#ops","participant_id":")" + idB + R"(","member_count":1})");
  EXPECT_TRUE(logged("handleWebSocket: connection closed normally for " + idB)) << log();
  EXPECT_TRUE(logged("getUsernameFromToken: username=alpha")) << log();
}

TEST_P(HubTest, MalformedAndOversizedMessagesCloseTheConnection) {
  startServer();
  auto a = agent(kKeyA);
  a->receive();
  a->send("null");  // an empty object: handled, nothing closes
  a->send("[1,2]");
  EXPECT_EQ(a->closedWith(), (std::pair<int, std::string>{1003, "Invalid JSON"}));

  auto b = agent(kKeyA);
  b->receive();
  b->send(std::string(32768, ' '));  // at the limit: fine (and not JSON: closes with 1003)
  EXPECT_EQ(b->closedWith(), (std::pair<int, std::string>{1003, "Invalid JSON"}));

  auto c = agent(kKeyA);
  c->receive();
  c->send(std::string(32769, ' '));
  EXPECT_EQ(c->closedWith(), (std::pair<int, std::string>{1009, "read limited at 32769 bytes"}));

  // The server keeps serving everyone else.
  auto d = agent(kKeyB);
  EXPECT_THAT(*d->receive(), HasSubstr("connected"));
}

TEST_P(HubTest, SilentClientIsClosedAfterTheMissingPong) {
  startServer("ping_interval_ms: 400\npong_timeout_ms: 1500\n");
  auto watcher = agent(kKeyA);
  watcher->receive();
  watcher->send(R"({"type":"join","channel":"#ops"})");
  watcher->receive();
  auto answering = agent(kKeyB);
  answering->send(R"({"type":"join","channel":"#ops"})");
  // This client never reads, so it answers no ping.
  auto silent = agent(kKeyB, false);
  silent->send(R"({"type":"join","channel":"#ops"})");
  ASSERT_TRUE(watcher->receiveContaining("user_joined"));
  ASSERT_TRUE(watcher->receiveContaining("user_joined"));
  // The close handshake with a client that does not read gives up after five seconds.
  auto left = watcher->receiveContaining("user_left", std::chrono::seconds(10));
  ASSERT_TRUE(left) << log();
  EXPECT_TRUE(logged("handleWebSocket: ping failed: ")) << log();
  // The reading clients answer their pings and stay.
  EXPECT_TRUE(watcher->silentFor(std::chrono::milliseconds(1500)));
}

TEST_P(HubTest, SlowConsumerIsClosedWhileOthersReceiveEverythingInOrder) {
  startServer("outbound_queue_messages: 64\n");
  auto sender = agent(kKeyA);
  sender->receive();
  sender->send(R"({"type":"join","channel":"#feed"})");
  ASSERT_TRUE(sender->receiveContaining("\"join\""));
  auto reader = agent(kKeyB);
  std::string hello = *reader->receive();
  std::string readerID = hello.substr(hello.find("agent_"), 22);
  reader->send(R"({"type":"join","channel":"#feed"})");
  ASSERT_TRUE(reader->receiveContaining("\"join\""));
  auto stuck = agent(kKeyB, false);  // never reads: its socket buffers and then its queue fill up
  stuck->send(R"({"type":"join","channel":"#feed"})");
  ASSERT_TRUE(reader->receiveContaining("user_joined"));

  // 16 KiB each, not chat (no rate limit): far more than the socket buffers hold.
  const int kMessages = 1500;
  std::string pad(16 * 1024, 'p');
  // In step with the reader, so only the client that does not read falls behind.
  for (int i = 0; i < kMessages; ++i) {
    sender->send(R"({"channel":"#feed","payload":{"type":"tick","data":{"n":)" + std::to_string(i) + R"(,"pad":")" + pad +
                 R"("}}})");
    auto m = reader->receiveContaining("\"tick\"", std::chrono::seconds(10));
    ASSERT_TRUE(m) << i;
    ASSERT_THAT(*m, HasSubstr(R"("n":)" + std::to_string(i) + ",")) << i;
  }
  EXPECT_TRUE(logged("Connection: closing slow consumer agent_")) << log();
  // Its socket is shut once the close has waited long enough, and it is cleaned up.
  EXPECT_TRUE(logged("handleWebSocket: connection cleaned up for agent_")) << log();
  // The other members are told (the stuck client has the reader's key, so the reader's id).
  auto left = R"({"type":"user_left","channel":"#feed","participant_id":")" + readerID + R"(","member_count":)";
  EXPECT_EQ(sender->receiveContaining("user_left"), left + "2}");
  reader->send(R"({"type":"leave","channel":"#feed"})");
  EXPECT_EQ(sender->receiveContaining("user_left"), left + "1}");
}

INSTANTIATE_TEST_SUITE_P(IoThreads, HubTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneCpu" : "AllCpus"; });

}  // namespace
}  // namespace halyx::testing
