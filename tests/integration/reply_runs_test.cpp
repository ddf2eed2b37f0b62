// Streamed replies recorded exactly as they were delivered, over real sockets against the real
// server: a reply is the run of one sender's pieces; a run that ends without "finished" is
// recorded as stopped then; bad indices and replies past their bound are refused before they are
// delivered; a session file at its bound refuses the next message.
#include <gtest/gtest.h>

#include <csignal>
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

// Each test runs a sign-in service and the server as child processes in one temporary directory,
// with an agent and a human client, and streams replies piece by piece over their sockets. start()
// has to come first; openSession() then yields the session id that every later piece carries. The
// outcome is judged from both ends: the frames the clients receive, and the session file, parts
// folder and SQLite index on disk. The server writes these in its own time, so most disk checks
// poll. startHub() alone brings the server and both clients up again on the same directory and
// port.
class ReplyRunsTest : public ::testing::Test {
 protected:
  // Recording on, the moderator as given; `extra` goes into halyx.yaml.
  void start(const std::string& extra = "", bool moderated = true) {
    // The sign-in service goes first because its port is written into halyx.yaml below.
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
    dir.write("channels/default.yaml", std::string(moderated ? "moderator: {enabled: true, strategy: direct}\n" : "") +
                                           "secretary: {enabled: true, compression_threshold: 100000}\n");
    // `extra` is appended last and unchanged, so it must be whole top-level YAML lines ending in a
    // newline, such as "floor_idle_seconds: 1\n".
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [key-a, key-b]\nname: \"\"\nchannel_config_dir: channels\n" + extra);
    startHub();
  }
  void startHub() {
    // The new process is built before the one held in `hub` is destroyed, so a test that restarts
    // must first end the old process and wait for it, or both would want the same port.
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
    // The agent joins before the human so that it is there to see the human's "user_joined"; once
    // both waits below succeed, either side can send without racing the other's join.
    agent = joinedClient(port, "/ws?api_key=key-a", "lobby");
    ASSERT_TRUE(agent);
    human = WsClient::connect(port, "/ws", {"Cookie: t=" + ums.signIn("ann", "pw")});
    ASSERT_TRUE(human);
    human->receive();
    human->send(R"({"type":"join","channel":"general"})");
    ASSERT_TRUE(human->receiveContaining("#user_1"));
    ASSERT_TRUE(agent->receiveContaining("user_joined"));
  }
  // `data` is spliced in as raw JSON and must be a complete object. An empty session leaves
  // session_id out, which is how openSession() gets a new one.
  static std::string chat(const std::string& session, const std::string& data) {
    return R"({"channel":"#user_1",)" + (session.empty() ? "" : R"("session_id":")" + session + R"(",)") +
           R"("payload":{"type":"chat","data":)" + data + "}}";
  }
  // The index is text and goes in unquoted, so a test can send 1e300, null or a quoted "abc",
  // which an int parameter could not carry. `text` is not escaped and must hold no quotes or
  // backslashes.
  static std::string piece(const std::string& session, const std::string& index, const std::string& text) {
    return chat(session, R"({"content":")" + text + R"(","status":"reply","index":)" + index + "}");
  }
  static std::string finished(const std::string& session, const std::string& content = "") {
    return chat(session, R"({"content":")" + content + R"(","status":"finished"})");
  }
  // The id comes from the human's acknowledgement; waiting for the agent as well ensures that it
  // has the question before any reply is sent. Without an acknowledgement the result is empty, and
  // later messages would then carry no session_id.
  std::string openSession(const std::string& text) {
    human->send(chat("", R"({"content":")" + text + R"("})"));
    auto ack = human->receiveContaining("message_ack");
    EXPECT_TRUE(ack);
    EXPECT_TRUE(agent->receiveContaining(text));
    return ack ? std::string(bj::parse(*ack).at("session_id").as_string()) : "";
  }
  // The texts of the session's stored messages once there are `n` (polled; what there is on time-out).
  std::vector<std::string> storedTexts(const std::string& session, size_t n) {
    std::vector<std::string> texts;
    waitUntil([&] {
      auto doc = storage::decodeSessionFile(dir.read("data/messages/#user_1/" + session + ".json"));
      // Each poll starts afresh; otherwise two looks at a file with one message would count as
      // two. A file that does not decode yet counts as no messages and the polling goes on.
      texts.clear();
      if (doc)
        for (const auto& m : doc->messages) texts.push_back(m.textContent());
      return texts.size() >= n;
    });
    return texts;
  }
  // Reads the rows once, in the order they were inserted, without polling; a test that expects a
  // row still to come wraps the call in waitUntil.
  std::vector<std::string> indexedPreviews(const std::string& session) {
    std::vector<std::string> out;
    auto db = sql::Database::open((dir.path() / "data/halyx.db").string());
    EXPECT_TRUE(db);
    if (!db) return out;
    (void)(*db)->query("SELECT content_preview FROM messages_index WHERE session_id = ? ORDER BY rowid", {session},
                       [&](const sql::Row& r) {
                         out.push_back(r.textOrEmpty(0));
                         return Status{};
                       });
    return out;
  }
  // Holds the pieces of a reply that is still running, one file for each, named by index: piece 4
  // is 0004.json. Tests take its disappearance as the sign that the reply was closed.
  fs::path partsOf(const std::string& session) { return dir.path() / "data/messages/#user_1/parts" / session; }

  // Members are destroyed from the bottom up: the clients, then the server, then the sign-in
  // service, and last the directory they all use.
  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
  std::unique_ptr<WsClient> agent, human;
};

TEST_F(ReplyRunsTest, AReplyCutByItsAgentsDisconnectIsStoppedAndNeverJoinsTheNextOne) {
  start();
  std::string session = openSession("question");
  for (int i = 0; i < 7; ++i) agent->send(piece(session, std::to_string(i), "OLD" + std::to_string(i) + " "));
  // Without this wait the disconnect could overtake the last pieces and the recorded text could
  // end before OLD6.
  ASSERT_TRUE(human->receiveContaining("OLD6"));
  agent->close();
  agent.reset();
  // The first agent's reply is recorded as it was delivered, at its disconnect.
  EXPECT_EQ(storedTexts(session, 2), (std::vector<std::string>{"question", "OLD0 OLD1 OLD2 OLD3 OLD4 OLD5 OLD6 "}));

  auto second = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(second);
  // The indices start at 0 again, so pieces matched by session and index alone would mix NEW0 with
  // OLD0.
  for (int i = 0; i < 3; ++i) second->send(piece(session, std::to_string(i), "NEW" + std::to_string(i) + " "));
  second->send(finished(session));
  EXPECT_EQ(storedTexts(session, 3),
            (std::vector<std::string>{"question", "OLD0 OLD1 OLD2 OLD3 OLD4 OLD5 OLD6 ", "NEW0 NEW1 NEW2 "}));
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(partsOf(session)); }));
  // Only the finished reply has an index row beside the question.
  EXPECT_TRUE(waitUntil([&] { return indexedPreviews(session).size() == 2; }));
  EXPECT_EQ(indexedPreviews(session), (std::vector<std::string>{"question", "NEW0 NEW1 NEW2 "}));
}

TEST_F(ReplyRunsTest, PiecesWithIndicesThatAreNotSmallIntegersAreNeitherDeliveredNorRecorded) {
  start();
  std::string session = openSession("question");
  int n = 0;
  for (const char* index : {"1e300", "-5", "1.5", "\"abc\"", "1000000000", "null"})
    agent->send(piece(session, index, "bad" + std::to_string(n++)));
  agent->send(piece(session, "0", "good"));
  // Frames arrive in order and the six bad pieces went out first, so if the first reply frame is
  // "good", none of them was passed on.
  auto first = human->receiveContaining("\"reply\"");
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("good"), std::string::npos) << *first;
  EXPECT_TRUE(logGets(dir, "piece with an invalid index")) << dir.read("logs/log").substr(0, 4000);
  agent->send(finished(session));
  EXPECT_EQ(storedTexts(session, 2), (std::vector<std::string>{"question", "good"}));
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(partsOf(session)); }));
  // The parts folder may not exist at all; with an error code the iterator is then simply at its
  // end instead of throwing.
  std::error_code none;
  for (const auto& e : fs::directory_iterator(dir.path() / "data/messages/#user_1/parts", none))
    ADD_FAILURE() << "left in parts: " << e.path().filename();
}

TEST_F(ReplyRunsTest, AReplyPastItsBoundIsRecordedAsStoppedThereAndItsFurtherPiecesAreDropped) {
  start("limits: {reply_bytes: 100000}\n");
  std::string session = openSession("question");
  const std::string text(30000, 'x');
  // The fourth piece would bring the reply to 120,000 bytes, past the bound of 100,000, so it is
  // the first refused; the six after it show that dropping goes on.
  for (int i = 0; i < 10; ++i) agent->send(piece(session, std::to_string(i), text));
  auto error = agent->receiveContaining("REPLY_TOO_LARGE");
  ASSERT_TRUE(error);
  agent->send(finished(session));
  // The human saw three pieces (90,000 bytes), then the ending.
  int pieces = 0;
  // Ends at the "finished" frame or after three seconds of silence; other frames are read but not
  // counted.
  while (auto m = human->receive(3s)) {
    if (m->find("\"finished\"") != std::string::npos) break;
    pieces += m->find("\"reply\"") != std::string::npos;
  }
  EXPECT_EQ(pieces, 3);
  auto texts = storedTexts(session, 2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], text + text + text);
  EXPECT_TRUE(agent->silentFor(300ms));  // nothing more is recorded for the ending either
  EXPECT_EQ(storedTexts(session, 2).size(), 2u);
  EXPECT_EQ(indexedPreviews(session).size(), 1u);  // a stopped reply has no index row
}

TEST_F(ReplyRunsTest, AReplyCutByAKillIsRecordedAsStoppedAtTheNextStart) {
  start();
  std::string session = openSession("question");
  for (int i = 0; i < 5; ++i) agent->send(piece(session, std::to_string(i), "p" + std::to_string(i) + ";"));
  ASSERT_TRUE(human->receiveContaining("p4;"));
  // SIGKILL leaves no time to write anything, and the human having seen a piece does not prove it
  // is on disk. The fifth piece has index 4, hence 0004.json.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(partsOf(session) / "0004.json"); }));
  hub->signal(SIGKILL);
  ASSERT_TRUE(hub->wait(10s));
  // Not start(): the configuration and data must stay as the killed process left them.
  startHub();
  EXPECT_EQ(storedTexts(session, 2), (std::vector<std::string>{"question", "p0;p1;p2;p3;p4;"}));
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(partsOf(session)); }));
  // A reply after the restart is one of its own.
  agent->send(piece(session, "0", "fresh"));
  agent->send(finished(session));
  EXPECT_EQ(storedTexts(session, 3), (std::vector<std::string>{"question", "p0;p1;p2;p3;p4;", "fresh"}));
}

TEST_F(ReplyRunsTest, ACleanStopRecordsAReplyStillStreamedAsStopped) {
  start();
  std::string session = openSession("question");
  for (int i = 0; i < 3; ++i) agent->send(piece(session, std::to_string(i), "s" + std::to_string(i)));
  ASSERT_TRUE(human->receiveContaining("s2"));
  hub->signal(SIGTERM);
  ASSERT_EQ(hub->wait(15s), 0);
  // The process is gone by now, so the file shows what was written before the exit; for the same
  // reason the parts folder is checked below without waiting.
  EXPECT_EQ(storedTexts(session, 2), (std::vector<std::string>{"question", "s0s1s2"}));
  EXPECT_FALSE(fs::exists(partsOf(session)));
}

TEST_F(ReplyRunsTest, AFloorFreedForIdlenessEndsItsReplyBeforeTheNextMessage) {
  start("floor_idle_seconds: 1\n");
  std::string session = openSession("question");
  agent->send(piece(session, "0", "half "));
  agent->send(piece(session, "1", "a reply"));
  ASSERT_TRUE(human->receiveContaining("a reply"));
  // Just past the one-second idle limit. The agent is still connected and has sent no "finished",
  // so idleness is what ends the reply.
  std::this_thread::sleep_for(1200ms);
  human->send(chat(session, R"({"content":"still there?"})"));
  ASSERT_TRUE(agent->receiveContaining("still there?"));
  EXPECT_EQ(storedTexts(session, 3), (std::vector<std::string>{"question", "half a reply", "still there?"}));
}

TEST_F(ReplyRunsTest, AFinishedWithContentAndNoPiecesIsRecordedWithItsIndexRow) {
  start();
  std::string session = openSession("question");
  agent->send(finished(session, "all at once"));
  ASSERT_TRUE(human->receiveContaining("\"finished\""));
  // With no pieces the ending's own content is the reply; elsewhere in these tests the ending is
  // empty and the pieces make up the text.
  EXPECT_EQ(storedTexts(session, 2), (std::vector<std::string>{"question", "all at once"}));
  EXPECT_TRUE(waitUntil([&] { return indexedPreviews(session).size() == 2; }));
  EXPECT_EQ(indexedPreviews(session), (std::vector<std::string>{"question", "all at once"}));
}

TEST_F(ReplyRunsTest, ASessionFileAtItsBoundRefusesTheNextMessage) {
  start("limits: {session_file_bytes: 3000}\n", false);
  std::string session = openSession("first");
  // Each text is 702 bytes, so at most four fit in 3000 (2808, and a fifth would make 3510); eight
  // tries are more than enough to meet the refusal.
  const std::string text(700, 'y');
  std::optional<std::string> refused;
  int sent = 0;
  // `sent` is also raised after the refused message. If m3 is refused, `sent` is 4: m3 is the
  // last, m2 the one before, and the file holds "first", m0, m1 and m2, which is again 4.
  for (; sent < 8 && !refused; ++sent) {
    human->send(chat(session, R"({"content":"m)" + std::to_string(sent) + text + R"("})"));
    refused = human->receiveContaining("SESSION_TOO_LARGE", 500ms);
  }
  ASSERT_TRUE(refused) << "no refusal after " << sent << " messages";
  auto v = bj::parse(*refused);
  EXPECT_EQ(v.at("type"), "error");
  // The agent got every message but the refused one.
  std::string last = "m" + std::to_string(sent - 1) + "y";
  std::string before = "m" + std::to_string(sent - 2) + "y";
  EXPECT_TRUE(agent->receiveContaining(before));
  EXPECT_FALSE(agent->receiveContaining(last, 300ms));
  EXPECT_TRUE(logGets(dir, "would pass its bound of 3000 bytes"));
  EXPECT_EQ(storedTexts(session, static_cast<size_t>(sent)).size(), static_cast<size_t>(sent));  // first + accepted
  EXPECT_LE(fs::file_size(dir.path() / "data/messages/#user_1" / (session + ".json")), 3000u);
}

}  // namespace
}  // namespace halyx::testing
