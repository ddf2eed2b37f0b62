// Chat end to end over real sockets: a signed-in human and two agents in the human's dedicated
// channel, under each routing strategy, with the floor, acknowledgements, the rate limit and
// history requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "storage/file_store.hpp"
#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

std::vector<std::string> toList(const bj::value& env) {
  std::vector<std::string> out;
  if (env.at("to").is_array())
    for (const auto& v : env.at("to").as_array()) out.emplace_back(v.as_string());
  return out;
}

// Each case runs against a server with all CPUs and against one kept to a single CPU, whose
// single I/O thread serves the connections without strands and writes replies inline.
class ChatTest : public ::testing::TestWithParam<bool> {
 protected:
  // Starts the user service and the hub; `channelFile` becomes the default channel configuration.
  void startServer(const std::string& channelFile) {
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--name", "Ann", "--password", "s3cret"}))
        << ums.failure();
    dir.write("channels/default.yaml", channelFile);
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [key-a, key-b]\nname: \"\"\nchannel_config_dir: channels\n");
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path(), GetParam());
    ASSERT_TRUE(waitForPort(port)) << hub->err();

    a = connectAgent("key-a", &idA);
    b = connectAgent("key-b", &idB);
    human = WsClient::connect(port, "/ws", {"Cookie: t=" + ums.signIn("ann", "s3cret")});
    ASSERT_TRUE(human);
    human->receive();
    human->send(R"({"type":"join","channel":"general"})");
    ASSERT_EQ(human->receive(), R"({"type":"join","channel":"#user_1","member_count":3})");
    ASSERT_TRUE(a->receiveContaining(R"("participant_id":"user_1")"));
    ASSERT_TRUE(b->receiveContaining(R"("participant_id":"user_1")"));
  }
  std::unique_ptr<WsClient> connectAgent(const std::string& key, std::string* id) {
    auto c = WsClient::connect(port, "/ws?api_key=" + key);
    EXPECT_TRUE(c);
    auto hello = bj::parse(*c->receive());
    *id = std::string(hello.at("data").at("participant_id").as_string());
    c->send(R"({"type":"join","channel":"lobby","username":"Agent )" + key + R"("})");
    EXPECT_TRUE(c->receiveContaining("\"join\""));
    return c;
  }
  static std::string chat(const std::string& session, const std::string& data, const std::string& extra = "") {
    return R"({"channel":"#user_1",)" + (session.empty() ? "" : R"("session_id":")" + session + R"(",)") + extra +
           R"("payload":{"type":"chat","data":)" + data + "}}";
  }
  // The next message as JSON (null when none comes).
  static bj::value next(WsClient& c) {
    auto m = c.receive();
    return m ? bj::parse(*m) : bj::value();
  }
  std::string log() { return dir.read("logs/log"); }
  bool logged(const std::string& text) { return logGets(dir, text); }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
  std::unique_ptr<WsClient> a, b, human;
  std::string idA, idB;
};

constexpr const char* kDirect = "moderator: {enabled: true, strategy: direct}\n";

TEST_P(ChatTest, DirectChatAcknowledgementsAndTheFloor) {
  startServer(kDirect);
  // The first message makes a session: the sender is told its id and title before delivery.
  human->send(chat("", R"({"content":"  Plan <the> trip ","role":"user","x":{"b":1,"a":2.50}})"));
  auto ack = next(*human);
  ASSERT_EQ(ack.at("type"), "message_ack");
  std::string session(ack.at("session_id").as_string());
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(ack.at("session_title"), "Plan <the> trip");
  auto raw = a->receive();
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, HasSubstr(R"("from":"user_1","from_username":"Ann",)"));
  EXPECT_THAT(*raw, HasSubstr(R"("payload":{"type":"chat","data":{"content":"  Plan \u003cthe\u003e trip ","role":"user","x":{"a":2.5,"b":1}}}})"));
  auto env = bj::parse(*raw);
  EXPECT_EQ(env.at("id"), ack.at("message_id"));
  EXPECT_EQ(env.at("channel"), "#user_1");
  EXPECT_EQ(env.at("session_id"), session.c_str());
  EXPECT_THAT(toList(env), UnorderedElementsAre(idA, idB));
  EXPECT_TRUE(b->receiveContaining("Plan"));

  human->send(chat(session, R"({"content":"second"})"));  // same session: no acknowledgement
  EXPECT_TRUE(a->receiveContaining("second"));
  EXPECT_TRUE(b->receiveContaining("second"));
  EXPECT_TRUE(human->silentFor(300ms));

  // Agent A answers: it holds the session until "finished".
  a->send(chat(session, R"({"content":"Sure","status":"reply","index":0})"));
  EXPECT_TRUE(human->receiveContaining("Sure"));
  EXPECT_TRUE(b->receiveContaining("Sure"));
  human->send(chat(session, R"({"content":"wait"})"));
  EXPECT_EQ(human->receive(), R"({"message":"请等待当前对话结束后再发送消息","type":"message_hold"})");
  b->send(chat(session, R"({"content":"me too"})"));
  EXPECT_EQ(b->receive(), R"({"message":"请等待当前对话结束后再发送消息","type":"message_hold"})");
  EXPECT_TRUE(a->silentFor(300ms));  // held messages reach nobody
  human->send(chat("other-session", R"({"content":"elsewhere"})"));  // other sessions are free
  EXPECT_TRUE(a->receiveContaining("elsewhere"));

  // A stop request is not moderated: everyone else gets it, and the floor stays with A.
  human->send(R"({"type":"stop_stream","channel":"#user_1","session_id":")" + session +
              R"(","payload":{"type":"stop_stream","data":{"reason":"user_requested"}}})");
  EXPECT_TRUE(a->receiveContaining("user_requested"));
  EXPECT_TRUE(b->receiveContaining("user_requested"));
  human->send(chat(session, R"({"content":"still held"})"));
  EXPECT_TRUE(human->receiveContaining("message_hold"));

  // "finished" ends the turn and reaches recipients without its content.
  a->send(chat(session, R"({"content":"Sure, here it is","status":"finished"})"));
  auto fin = next(*human);
  EXPECT_EQ(fin.at("payload").at("data").at("content"), "");
  EXPECT_EQ(fin.at("payload").at("data").at("status"), "finished");
  human->send(chat(session, R"({"content":"thanks"})"));
  EXPECT_TRUE(a->receiveContaining("thanks"));

  // An agent that leaves mid-reply frees the session.
  a->send(chat(session, R"({"content":"piece","status":"reply"})"));
  EXPECT_TRUE(human->receiveContaining("piece"));
  a->close();
  EXPECT_TRUE(human->receiveContaining("user_left"));
  human->send(chat(session, R"({"content":"anyone?"})"));
  EXPECT_TRUE(b->receiveContaining("anyone?"));
  EXPECT_TRUE(logged("Moderator: agent " + idA + " disconnected, control of session " + session + " released")) << log();
}

// A streamed reply whose pieces arrive together, dozens to a read: every piece reaches the others
// once and in order, and nobody is taken for a slow reader while the replies are gathered.
TEST_P(ChatTest, PiecesThatArriveTogetherAllGetThrough) {
  startServer(kDirect);
  human->send(chat("", R"({"content":"go"})"));
  std::string session(next(*human).at("session_id").as_string());
  ASSERT_TRUE(a->receiveContaining("go"));
  ASSERT_TRUE(b->receiveContaining("go"));
  constexpr int kPieces = 300;
  std::vector<std::string> burst;
  for (int i = 0; i < kPieces; ++i)
    burst.push_back(chat(session, R"({"content":"p)" + std::to_string(i) + R"(","status":"reply","index":)" +
                                      std::to_string(i) + "}"));
  burst.push_back(chat(session, R"({"content":"all","status":"finished"})"));
  a->sendTogether(burst);
  for (WsClient* reader : {human.get(), b.get()}) {
    for (int i = 0; i < kPieces; ++i) {
      auto m = next(*reader);
      ASSERT_TRUE(m.is_object()) << "piece " << i << " never came";
      ASSERT_EQ(m.at("payload").at("data").at("content"), ("p" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(next(*reader).at("payload").at("data").at("status"), "finished");
  }
  human->send(chat(session, R"({"content":"next"})"));  // the floor is free again
  EXPECT_TRUE(a->receiveContaining("next"));
}

TEST_P(ChatTest, BroadcastConvergence) {
  startServer("moderator: {enabled: true, strategy: broadcast_convergence}\n");
  human->send(chat("s1", R"({"content":"hello"})"));
  EXPECT_THAT(toList(next(*a)), UnorderedElementsAre(idA, idB));
  EXPECT_TRUE(b->receiveContaining("hello"));
  // What a named agent says goes to the humans only.
  b->send(chat("s2", R"({"content":"from b"})"));
  auto fromB = next(*human);
  ASSERT_TRUE(fromB.is_object());
  EXPECT_EQ(fromB.at("from_username"), "Agent key-b");
  EXPECT_EQ(toList(fromB), std::vector<std::string>{"user_1"});
  EXPECT_TRUE(a->silentFor(300ms));
  // ...unless it addresses someone: then exactly them, itself included.
  b->send(chat("s3", R"({"content":"to a"})", R"("to":[")" + idA + R"(",")" + idB + R"(","ghost"],)"));
  EXPECT_TRUE(a->receiveContaining("to a"));
  EXPECT_TRUE(b->receiveContaining("to a"));
  EXPECT_TRUE(human->silentFor(300ms));
}

TEST_P(ChatTest, SerialPipelineFollowsItsOrder) {
  startServer("");
  // A channel's file is read with its first chat message: the order can name the agents now.
  dir.write("channels/default.yaml", "moderator:\n  enabled: true\n  strategy: serial_pipeline\n  config:\n"
                                     "    participants_order: [" + idB + ", " + idA + ", agent_gone]\n");
  a->send(chat("s1", R"({"content":"first"})"));
  // The order as configured, the sender included; ids that are not connected get nothing.
  EXPECT_EQ(toList(next(*a)), (std::vector<std::string>{idB, idA, "agent_gone"}));
  EXPECT_TRUE(b->receiveContaining("first"));
  EXPECT_TRUE(human->silentFor(300ms));
}

TEST_P(ChatTest, WhatIsDroppedOrRefused) {
  startServer("moderator: {enabled: false}\n");
  // Not routable: dropped without an answer, and the connection stays open.
  human->send(R"({"channel":"#user_1","payload":{"data":{}}})");
  human->send(R"({"channel":"#user_1"})");
  human->send(R"({"type":"join","channel":5})");
  EXPECT_TRUE(human->silentFor(300ms));
  EXPECT_TRUE(a->silentFor(10ms));
  auto loner = WsClient::connect(port, "/ws?api_key=key-a");
  loner->receive();
  loner->send(chat("s", R"({"content":"nobody hears me"})"));
  EXPECT_TRUE(loner->silentFor(300ms));
  EXPECT_TRUE(logged("not in channel")) << log();

  // Unmoderated, "to" decides; ids that are not members get nothing.
  a->send(R"({"channel":"#user_1","to":["ghost"],"payload":{"type":"typing","data":null}})");
  a->send(R"({"channel":"#user_1","to":[")" + idA + R"("],"payload":{"type":"typing","data":1}})");
  EXPECT_EQ(toList(next(*a)), std::vector<std::string>{idA});
  EXPECT_TRUE(human->silentFor(300ms));

  // The rate limit: ten chat messages per ten seconds for a human, per routed channel.
  for (int i = 0; i < 10; ++i) human->send(chat("s", R"({"content":"n)" + std::to_string(i) + R"("})"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a->receiveContaining("\"n" + std::to_string(i) + "\"")) << i;
  human->send(chat("s", R"({"content":"eleventh"})"));
  auto err = next(*human);
  EXPECT_EQ(err.at("type"), "error");
  EXPECT_EQ(err.at("data").at("code"), "RATE_LIMITED");
  int64_t retry = err.at("data").at("retry_after").as_int64();
  EXPECT_TRUE(retry >= 1 && retry <= 10) << retry;
  EXPECT_EQ(err.at("data").at("message").as_string(), "Rate limited. Try again in " + std::to_string(retry) + "s.");
  human->send(R"({"channel":"user_1","session_id":"s","payload":{"type":"chat","data":{"content":"same key"}}})");
  EXPECT_TRUE(human->receiveContaining("RATE_LIMITED"));
  // Another name is redirected to #user_1, and counted there.
  human->send(R"({"channel":"elsewhere","session_id":"s","payload":{"type":"chat","data":{"content":"own window"}}})");
  EXPECT_TRUE(human->receiveContaining("RATE_LIMITED"));
  EXPECT_FALSE(a->receiveContaining("own window", 200ms));
  EXPECT_FALSE(a->receiveContaining("eleventh", 10ms));
}

TEST_P(ChatTest, HistoryRequests) {
  startServer(kDirect);
  storage::FileStore files((dir.path() / "data").string());
  llm::Message two{.role = "user", .content = {llm::ContentPart::textPart("Hello"), llm::ContentPart::textPart("world")}};
  ASSERT_TRUE(files.AppendMessageToSession("#user_1", "plain", two));
  ASSERT_TRUE(files.AppendMessageToSession("#user_1", "plain", llm::Message::text("assistant", "")));
  ASSERT_TRUE(files.AppendMessageToSession("#user_1", "empty", llm::Message::text("user", "")));
  ASSERT_TRUE(files.AppendMessageToSession("#user_1", "packed", llm::Message::text("user", "old")));
  ASSERT_TRUE(files.CompressSessionMessages("#user_1", "packed", "They planned a trip.", 40, {}));
  auto ask = [&](const std::string& channel, const std::string& data) {
    human->send(R"({"type":"x",)" + channel + R"("payload":{"type":"request_history","data":)" + data + "}}");
  };
  // Unanswered: no session id, no channel, the channel without "#", a missing session, a path out.
  ask(R"("channel":"#user_1",)", "null");
  ask(R"("channel":"#user_1",)", R"("plain")");
  ask("", R"({"session_id":"plain"})");
  ask(R"("channel":"user_1",)", R"({"session_id":"plain"})");
  ask(R"("channel":"#user_1",)", R"({"session_id":"nothing"})");
  ask(R"("channel":"#user_1",)", R"({"session_id":"../../x"})");
  EXPECT_TRUE(human->silentFor(400ms));
  EXPECT_TRUE(logged("handleRequestHistory: missing session_id from user_1")) << log();
  EXPECT_TRUE(logged("handleRequestHistory: missing channel from user_1")) << log();

  ask(R"("channel":"#user_1",)", R"({"session_id":"plain"})");
  auto r = next(*human);
  EXPECT_EQ(r.at("from"), "parlora");
  EXPECT_EQ(r.at("channel"), "#user_1");
  EXPECT_EQ(toList(r), std::vector<std::string>{"user_1"});
  EXPECT_EQ(bj::serialize(r.at("payload")),
            R"({"data":{"is_compressed":false,"messages":[{"content":"Helloworld","role":"user"}],"session_id":"plain"},"type":"history_response"})");
  ask(R"("channel":"#user_1",)", R"({"session_id":"empty"})");
  EXPECT_TRUE(next(*human).at("payload").at("data").at("messages").is_null());
  ask(R"("channel":"#user_1",)", R"({"session_id":"packed"})");
  auto packed = next(*human).at("payload").at("data");
  EXPECT_EQ(packed.at("is_compressed"), true);
  ASSERT_EQ(packed.at("messages").as_array().size(), 2u);
  EXPECT_THAT(std::string(packed.at("messages").at(0).at("content").as_string()), HasSubstr("They planned a trip."));
  EXPECT_EQ(packed.at("messages").at(1).at("content"), "old");
  EXPECT_TRUE(logged("handleRequestHistory: sent 2 messages (compressed: true) to user_1 for session packed")) << log();
  EXPECT_TRUE(a->silentFor(10ms));  // answered to the requester alone
}

INSTANTIATE_TEST_SUITE_P(IoThreads, ChatTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneCpu" : "AllCpus"; });

}  // namespace
}  // namespace halyx::testing
