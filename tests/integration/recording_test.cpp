// Recording end to end over real sockets: streamed replies stored once and whole, stop requests,
// compression with the fake chat-completion service, and a clean stop that loses nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "platform/sqlite.hpp"
#include "storage/session_file.hpp"
#include "support/database_check.hpp"
#include "support/dev_user_service.hpp"
#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class RecordingTest : public ::testing::Test {
 protected:
  void startServer(const std::string& channelFile) {
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
    dir.write("channels/default.yaml", channelFile);
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [key-a, key-b]\nname: \"\"\nchannel_config_dir: channels\n");
    startHub();
  }
  // Starts the server on the files already written and connects the agent and the human.
  void startHub() {
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
    agent = joinedClient(port, "/ws?api_key=key-a", "lobby");
    ASSERT_TRUE(agent);
    human = WsClient::connect(port, "/ws", {"Cookie: t=" + ums.signIn("ann", "pw")});
    ASSERT_TRUE(human);
    human->receive();
    human->send(R"({"type":"join","channel":"general"})");
    ASSERT_TRUE(human->receiveContaining("#user_1"));
    ASSERT_TRUE(agent->receiveContaining("user_joined"));
  }
  static std::string chat(const std::string& session, const std::string& data) {
    return R"({"channel":"#user_1",)" + (session.empty() ? "" : R"("session_id":")" + session + R"(",)") +
           R"("payload":{"type":"chat","data":)" + data + "}}";
  }
  // The human's first message; returns the session it opened.
  std::string openSession(const std::string& text) {
    human->send(chat("", R"({"content":")" + text + R"("})"));
    auto ack = human->receiveContaining("message_ack");
    EXPECT_TRUE(ack);
    EXPECT_TRUE(agent->receiveContaining(text));
    return ack ? std::string(bj::parse(*ack).at("session_id").as_string()) : "";
  }
  // The session's stored messages once `done` holds for them (polled; empty on time-out).
  std::vector<llm::Message> storedWhen(const std::string& session,
                                       const std::function<bool(const std::vector<llm::Message>&)>& done) {
    for (int i = 0; i < 250; ++i) {
      auto doc = storage::decodeSessionFile(dir.read("data/messages/#user_1/" + session + ".json"));
      if (doc && done(doc->messages)) return doc->messages;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  TempDir dir;
  DevUserService ums;
  FakeLLM llm;
  int port = freePort();
  std::unique_ptr<Process> hub;
  std::unique_ptr<WsClient> agent, human;
};

std::string recordedChannel(const std::string& endpoint, int threshold, int keep) {
  return "moderator: {enabled: true, strategy: direct}\nsecretary:\n  enabled: true\n  llm_endpoint: " + endpoint +
         "\n  llm_api_key: sk-test\n  model: fake\n  compression_threshold: " + std::to_string(threshold) +
         "\n  keep_recent_count: " + std::to_string(keep) + "\n";
}

TEST_F(RecordingTest, StreamedReplyIsStoredOnceWholeAndStopKeepsWhatArrived) {
  startServer(recordedChannel("http://127.0.0.1:1/v1", 50, 20));
  std::string session = openSession("tell me");
  std::string whole;
  for (int i = 0; i < 50; ++i) {
    std::string piece = "piece" + std::to_string(i) + " ";
    whole += piece;
    agent->send(chat(session, R"({"content":")" + piece + R"(","status":"reply","index":)" + std::to_string(i) + "}"));
  }
  agent->send(chat(session, R"({"content":"","status":"finished"})"));
  auto msgs = storedWhen(session, [](const auto& m) { return m.size() >= 2; });
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(msgs[0].textContent(), "tell me");
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[1].textContent(), whole);
  // The fragments are removed after the joined reply is saved: wait for that, not for a time.
  auto parts = dir.path() / "data/messages/#user_1/parts" / session;
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(parts); }));

  // A stop request after three pieces records those three.
  human->send(chat(session, R"({"content":"again"})"));
  ASSERT_TRUE(agent->receiveContaining("again"));
  for (int i = 0; i < 3; ++i)
    agent->send(chat(session, R"({"content":")" + std::string(1, static_cast<char>('x' + i)) +
                                  R"(","status":"reply","index":)" + std::to_string(i) + "}"));
  ASSERT_TRUE(human->receiveContaining(R"("content":"z")"));
  human->send(R"({"type":"stop_stream","channel":"#user_1","session_id":")" + session +
              R"(","payload":{"type":"stop_stream","data":{"reason":"user_requested"}}})");
  msgs = storedWhen(session, [](const auto& m) { return m.size() >= 4; });
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3].textContent(), "xyz");
  EXPECT_EQ(msgs[3].role, "assistant");
}

TEST_F(RecordingTest, CompressionSendsOneHistoryUpdateToTheAgents) {
  ASSERT_TRUE(llm.start(HALYX_FAKE_LLM_BINARY, dir.path())) << llm.failure();
  llm.script(R"({"reply":"They planned a trip."})");
  startServer(recordedChannel(llm.endpoint(), 3, 2));
  std::string session = openSession("one");
  for (const char* text : {"two", "three"}) {
    human->send(chat(session, R"({"content":")" + std::string(text) + R"("})"));
    ASSERT_TRUE(agent->receiveContaining(text));
  }
  auto update = agent->receiveContaining("history_update", 10s);
  ASSERT_TRUE(update);
  auto env = bj::parse(*update);
  EXPECT_EQ(env.at("from"), "secretary");
  EXPECT_EQ(env.at("to"), bj::array());
  EXPECT_EQ(env.at("payload").at("data").at("session_id"), session.c_str());
  EXPECT_EQ(env.at("payload").at("data").at("summary"), "They planned a trip.");
  EXPECT_TRUE(agent->silentFor(300ms));
  EXPECT_TRUE(human->silentFor(100ms));  // humans are not told

  auto doc = storage::decodeSessionFile(dir.read("data/messages/#user_1/" + session + ".json"));
  ASSERT_TRUE(doc && doc->compressedSummary);
  EXPECT_NE(doc->compressedSummary->textContent().find("They planned a trip."), std::string::npos);
  ASSERT_EQ(llm.requests().size(), 1u);
}

TEST_F(RecordingTest, CleanStopRecordsEveryAcceptedMessage) {
  startServer("secretary:\n  enabled: true\n  compression_threshold: 100000\n");
  auto second = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(second);
  // 1,000 messages over 100 sessions, within each agent's rate limit.
  constexpr int kSessions = 100, kPerSession = 10;
  for (int i = 0; i < kSessions * kPerSession; ++i) {
    WsClient& from = i % 2 ? *second : *agent;
    from.send(chat("s" + std::to_string(i % kSessions), R"({"content":"m)" + std::to_string(i) + R"("})"));
  }
  // Once the human has received them all, every one was routed and handed to the secretary.
  int received = 0;
  while (received < kSessions * kPerSession && human->receiveContaining("\"m", 10s)) ++received;
  ASSERT_EQ(received, kSessions * kPerSession);
  hub->signal(SIGTERM);
  ASSERT_EQ(hub->wait(30s), 0);

  size_t stored = 0;
  for (int s = 0; s < kSessions; ++s) {
    auto doc = storage::decodeSessionFile(dir.read("data/messages/#user_1/s" + std::to_string(s) + ".json"));
    ASSERT_TRUE(doc) << "s" << s;
    stored += doc->messages.size();
  }
  EXPECT_EQ(stored, static_cast<size_t>(kSessions * kPerSession));
}

// Envelope ids of the rows in the message index.
std::set<std::string> indexedIds(const std::filesystem::path& db) {
  std::set<std::string> ids;
  auto opened = sql::Database::open(db.string());
  EXPECT_TRUE(opened);
  if (!opened) return ids;
  (void)(*opened)->query("SELECT id FROM messages_index", {}, [&](const sql::Row& r) {
    ids.insert(r.textOrEmpty(0));
    return Status{};
  });
  return ids;
}

TEST_F(RecordingTest, SendersThroughAStopLoseNothingDeliveredOrAcknowledged) {
  startServer("secretary:\n  enabled: true\n  compression_threshold: 100000\n");
  // Two agents stream chat into ten sessions of the human's channel until the server stops.
  auto second = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(second);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (WsClient* from : {agent.get(), second.get()}) {
    senders.emplace_back([from, &stop, tag = from == agent.get() ? "a" : "b"] {
      for (int i = 0; !stop; ++i) {
        if (!from->sendRaw(chat("s" + std::to_string(i % 10), R"({"content":"m)" + std::string(tag) +
                                                                 std::to_string(i) + R"("})")))
          break;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // The human opens sessions of its own; each acknowledgement promises a recorded message.
  std::set<std::string> acked;
  for (int i = 0; i < 3; ++i) {
    human->send(chat("", R"({"content":"h)" + std::to_string(i) + R"("})"));
    if (auto ack = human->receiveContaining("message_ack"))
      acked.insert(std::string(bj::parse(*ack).at("session_id").as_string()));
  }
  std::this_thread::sleep_for(300ms);
  hub->signal(SIGTERM);
  // Everything the human was delivered before its connection closed.
  std::map<std::string, std::string> delivered;  // envelope id -> session
  while (auto text = human->receive(5s)) {
    auto v = bj::parse(*text);
    if (v.as_object().contains("payload") && v.at("payload").at("type") == "chat")
      delivered[std::string(v.at("id").as_string())] = std::string(v.at("session_id").as_string());
  }
  auto closed = human->closedWith();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1001);
  stop = true;
  for (auto& t : senders) t.join();
  auto status = hub->wait(12s);
  ASSERT_TRUE(status) << "still running well past the 10 s deadline";
  EXPECT_EQ(*status, 0);

  ASSERT_GT(delivered.size(), 50u);
  auto indexed = indexedIds(dir.path() / "data/halyx.db");
  std::map<std::string, size_t> perSession;
  for (const auto& [id, session] : delivered) {
    EXPECT_TRUE(indexed.contains(id)) << id;
    ++perSession[session];
  }
  for (const auto& [session, count] : perSession) {
    auto doc = storage::decodeSessionFile(dir.read("data/messages/#user_1/" + session + ".json"));
    ASSERT_TRUE(doc) << session;
    EXPECT_GE(doc->messages.size(), count) << session;
  }
  for (const auto& session : acked) {
    auto doc = storage::decodeSessionFile(dir.read("data/messages/#user_1/" + session + ".json"));
    ASSERT_TRUE(doc && doc->messages.size() == 1) << session;
  }
}

TEST_F(RecordingTest, AStopEndsInTimeWhileAUserServiceCallHangs) {
  // A user service that takes connections and never answers: the sign-in below waits on it.
  int silentPort = freePort();
  std::atomic<bool> done{false};
  std::thread silent([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(silentPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    while (!done) std::this_thread::sleep_for(10ms);
    ::close(fd);
  });
  dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(silentPort) +
                              "\napi_keys: [key-a]\nname: \"\"\nchannel_config_dir: channels\n");
  hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
  ASSERT_TRUE(waitForPort(port)) << hub->err();
  std::thread waiting([&] { (void)WsClient::connect(port, "/ws", {"Cookie: t=some-user-token"}); });
  std::this_thread::sleep_for(500ms);  // the token check is now waiting on the silent service
  auto started = std::chrono::steady_clock::now();
  hub->signal(SIGTERM);
  auto status = hub->wait(12s);
  done = true;
  waiting.join();
  silent.join();
  ASSERT_TRUE(status) << "still running well past the 10 s deadline";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}


// The whole text of a streamed piece in the crash test, by round, reply and index.
std::string crashPiece(int round, char reply, int index) {
  return "r" + std::to_string(round) + reply + std::to_string(index) + ";";
}

TEST_F(RecordingTest, KilledFiftyTimesMidBatchEveryFileReadsAndUnfinishedRepliesAreStoppedOnce) {
  startServer("moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: true, compression_threshold: 100000}\n");
  constexpr int kRounds = 50, kPieces = 20;
  auto channelDir = dir.path() / "data/messages/#user_1";
  std::mt19937 random(20261215);
  std::map<std::string, size_t> unfinishedOnDisk;  // the unfinished replies' pieces after their kill
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) startHub();
    // Three replies streamed side by side; "a" and "b" end, "c" is cut off by the kill.
    for (int i = 0; i < kPieces; ++i)
      for (char reply : {'a', 'b', 'c'})
        agent->sendRaw(chat("k" + std::to_string(round) + reply, R"({"content":")" + crashPiece(round, reply, i) +
                                                                    R"(","status":"reply","index":)" + std::to_string(i) + "}"));
    for (char reply : {'a', 'b'}) {
      agent->sendRaw(chat("k" + std::to_string(round) + reply, R"({"content":"note"})"));
      agent->sendRaw(chat("k" + std::to_string(round) + reply, R"({"content":"","status":"finished"})"));
    }
    // The kill comes a few milliseconds after the first piece of "c" is on disk: mid-stream.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(channelDir / "parts" / ("k" + std::to_string(round) + "c")); }));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
    hub->signal(SIGKILL);
    ASSERT_TRUE(hub->wait(10s));

    // Every session file reads and holds a reply once: whole when it ended, else (recorded at
    // the next start) the pieces it had on disk, in order.
    std::error_code none;
    for (const auto& e : std::filesystem::directory_iterator(channelDir, none)) {
      if (e.path().extension() != ".json") continue;
      auto doc = storage::decodeSessionFile(readFile(e.path()));
      ASSERT_TRUE(doc) << e.path() << " after round " << round << ": " << doc.error().message();
      std::string sid = e.path().stem().string();
      // "a" and "b" end unless the kill came first; "c" never does.
      std::erase_if(doc->messages, [](const auto& m) { return m.textContent() == "note"; });
      ASSERT_LE(doc->messages.size(), 1u) << sid << " recorded more than once: " << doc->messages[0].textContent() << " / " << doc->messages.back().textContent();
      if (doc->messages.empty()) continue;
      std::string text = doc->messages[0].textContent();
      size_t pieces = std::count(text.begin(), text.end(), ';');
      std::string prefix;
      for (size_t i = 0; i < pieces; ++i) prefix += crashPiece(std::stoi(sid.substr(1)), sid.back(), static_cast<int>(i));
      EXPECT_EQ(text, prefix) << sid;
      // Through a record stream, pieces the stream had taken before the kill are recorded too.
      if (unfinishedOnDisk.contains(sid) && onOneNodeClusters()) EXPECT_GE(pieces, unfinishedOnDisk[sid]) << sid;
      else if (unfinishedOnDisk.contains(sid)) EXPECT_EQ(pieces, unfinishedOnDisk[sid]) << sid;
    }
    // The pieces on disk are the first ones sent, each whole; only the last may still be empty.
    std::string cut = "k" + std::to_string(round) + "c";
    for (const auto& d : std::filesystem::directory_iterator(channelDir / "parts", none)) {
      std::string sid = d.path().filename().string();
      if (sid.starts_with(".removed.")) continue;  // a removal the kill cut short, out of the way
      size_t n = std::distance(std::filesystem::directory_iterator(d.path()), {});
      size_t written = 0;  // the pieces with their text: a last one cut by the kill holds none
      for (size_t i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%04zu.json", i);
        std::string text = readFile(d.path() / name);
        std::string sent = crashPiece(std::stoi(sid.substr(1)), sid.back(), static_cast<int>(i));
        EXPECT_TRUE(text == sent || (text.empty() && i + 1 == n)) << sid << "/" << name << ": " << text;
        written += !text.empty();
      }
      // One from an earlier round is still waiting for its sweep (a kill came first): whole.
      if (unfinishedOnDisk.contains(sid) && onOneNodeClusters()) EXPECT_GE(written, unfinishedOnDisk[sid]) << sid << " lost pieces";
      else if (unfinishedOnDisk.contains(sid)) EXPECT_EQ(written, unfinishedOnDisk[sid]) << sid << " lost pieces";
      if (sid == cut) unfinishedOnDisk[sid] = written;
    }
    ASSERT_EQ(integrityOf(dir.path() / "data/halyx.db"), "ok") << "after round " << round;
  }
  // The kills came while replies were being stored, not only before or after.
  size_t cutMidway = std::count_if(unfinishedOnDisk.begin(), unfinishedOnDisk.end(), [](const auto& u) { return u.second > 0; });
  EXPECT_GT(cutMidway, 0u);
  std::cout << "unfinished replies with pieces on disk after their kill: " << cutMidway << " of " << kRounds << "\n";
}

}  // namespace
}  // namespace halyx::testing
