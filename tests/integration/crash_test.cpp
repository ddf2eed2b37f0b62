// The server killed (SIGKILL) at random moments while 20 agents stream replies into recorded
// sessions that a human watches. After each kill: every session file reads, the database passes
// its integrity check, no reply is stored twice or in part, and every piece the human saw is kept
// (in its session file or as a fragment of an unfinished reply) or counted as lost: pieces are
// never acknowledged, and a question the server acknowledged (its new session) is never lost.
// Rounds: HALYX_CRASH_ROUNDS (default 3; scripts/soak runs 200). A second test kills the server
// while agents append to sessions that grow long over the rounds: each file reads right after the
// kill and holds, in order and once, what was sent up to a point in each round; after a restart
// it is exactly what encoding its document gives.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "storage/session_file.hpp"
#include "support/database_check.hpp"
#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kAgents = 20, kPieces = 10;

std::string piece(const std::string& session, int index) { return session + "p" + std::to_string(index) + ";"; }

// Pieces of replies are never acknowledged; a question that opens a session is.
struct Tally {
  size_t seen = 0, kept = 0, sessions = 0, joined = 0, questionsSeen = 0, questionsKept = 0;
  Tally& operator+=(const Tally& t) {
    seen += t.seen, kept += t.kept, sessions += t.sessions, joined += t.joined;
    questionsSeen += t.questionsSeen, questionsKept += t.questionsKept;
    return *this;
  }
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
    token = ums.signIn("ann", "pw");
    dir.write("channels/default.yaml",
              "moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: true, compression_threshold: 1000000}\n");
    std::string keys;
    for (int i = 0; i < kAgents; ++i) keys += (i ? ", key-" : "key-") + std::to_string(i);
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [" + keys + "]\nname: \"\"\nchannel_config_dir: channels\n");
  }

  // One round: start the server, let the agents stream, kill it after `runFor`, check the files.
  Tally round(int number, std::chrono::microseconds runFor) {
    Tally tally;
    auto hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    EXPECT_TRUE(waitForPort(port)) << hub->err();
    std::vector<std::unique_ptr<WsClient>> agents;
    for (int i = 0; i < kAgents; ++i) agents.push_back(joinedClient(port, "/ws?api_key=key-" + std::to_string(i), "lobby"));
    auto human = WsClient::connect(port, "/ws", {"Cookie: t=" + token});
    bool ready = human && human->receive() && human->sendRaw(R"({"type":"join","channel":"general"})") &&
                 human->receiveContaining("#user_1");
    for (auto& a : agents) ready = ready && a && a->receiveContaining("user_joined");
    EXPECT_TRUE(ready) << "round " << number;
    if (!ready) return tally;

    // Each agent streams replies, one session each, a message every 10 ms (its rate limit
    // allows 100 a second), until the server is gone.
    const std::string prefix = "r" + std::to_string(number) + "a";
    std::vector<std::thread> streams;
    for (int i = 0; i < kAgents; ++i)
      streams.emplace_back([&, i] {
        for (int n = 0;; ++n) {
          std::string session = prefix + std::to_string(i) + "n" + std::to_string(n);
          auto send = [&](const std::string& data) {
            std::this_thread::sleep_for(10ms);
            return agents[i]->sendRaw(R"({"channel":"#user_1","session_id":")" + session +
                                      R"(","payload":{"type":"chat","data":)" + data + "}}");
          };
          for (int p = 0; p < kPieces; ++p)
            if (!send(R"({"content":")" + piece(session, p) + R"(","status":"reply","index":)" + std::to_string(p) + "}"))
              return;
          if (!send(R"({"content":"","status":"finished"})")) return;
        }
      });
    // The human opens a new session every 50 ms; the server acknowledges each with its id.
    const std::string asked = "h" + std::to_string(number) + "-";
    std::thread questions([&] {
      for (int k = 0; human->sendRaw(R"({"channel":"#user_1","payload":{"type":"chat","data":{"content":")" + asked +
                                     std::to_string(k) + R"("}}})");
           ++k)
        std::this_thread::sleep_for(50ms);
    });
    std::this_thread::sleep_for(runFor);
    hub->signal(SIGKILL);
    EXPECT_TRUE(hub->wait(10s));
    for (auto& t : streams) t.join();
    questions.join();

    // The pieces the human saw, and the sessions the server acknowledged to it (with the
    // question that opened each).
    std::map<std::string, std::set<int>> seen;
    std::map<std::string, std::string> acknowledged;  // session: question
    std::set<std::string> questionsSeen;               // by an agent
    while (auto m = human->receive(0ms)) {
      auto v = bj::parse(*m);
      if (const auto* type = v.as_object().if_contains("type"); type && *type == "message_ack") {
        acknowledged[std::string(v.at("session_id").as_string())] = std::string(v.at("message_id").as_string());
        continue;
      }
      const auto* sid = v.as_object().if_contains("session_id");
      if (!sid || !sid->is_string() || !sid->as_string().starts_with(prefix)) continue;
      const auto& data = v.at("payload").at("data").as_object();
      if (const auto* status = data.if_contains("status"); status && *status == "reply") seen[std::string(sid->as_string())].insert(static_cast<int>(data.at("index").as_int64()));
    }
    for (auto& a : agents)
      while (auto m = a->receive(0ms))
        if (m->find(asked) != std::string::npos) questionsSeen.insert(std::string(bj::parse(*m).at("id").as_string()));
    const fs::path channelDir = dir.path() / "data/messages/#user_1";
    // Through a record stream, what the stream took before the kill is recorded once the server
    // is back: it starts again and stops cleanly before the files are read.
    if (onOneNodeClusters()) recordWhatTheStreamHolds(channelDir, acknowledged, questionsSeen, asked);
    // Every session file reads; a joined reply is whole and stored once.
    std::map<std::string, std::string> stored;  // session: its reply
    for (const auto& e : fs::directory_iterator(channelDir)) {
      if (e.path().extension() != ".json") continue;
      auto doc = storage::decodeSessionFile(readFile(e.path()));
      EXPECT_TRUE(doc) << e.path() << " after round " << number << ": " << (doc ? "" : doc.error().message());
      std::string sid = e.path().stem().string();
      if (!doc || !sid.starts_with(prefix)) continue;
      std::string whole;
      for (int p = 0; p < kPieces; ++p) whole += piece(sid, p);
      std::string texts;
      for (const auto& m : doc->messages) texts += " [" + m.textContent() + "]";
      EXPECT_LE(doc->messages.size(), 1u) << sid << " stored more than once:" << texts;
      // The restart through a record stream records a reply the kill cut off as stopped: the
      // pieces it had, from the first on.
      for (const auto& m : doc->messages)
        if (onOneNodeClusters() && m.textContent() != whole)
          EXPECT_TRUE(whole.starts_with(m.textContent())) << sid << ": " << m.textContent();
        else
          EXPECT_EQ(m.textContent(), whole) << sid;
      if (!doc->messages.empty()) stored[sid] = doc->messages.front().textContent();
    }
    // Each piece seen is in its reply or its fragment file, whole.
    for (const auto& [sid, indices] : seen) {
      ++tally.sessions;
      tally.joined += stored.contains(sid);
      for (int p : indices) {
        ++tally.seen;
        char name[32];
        std::snprintf(name, sizeof name, "%04d.json", p);
        fs::path fragment = channelDir / "parts" / sid / name;
        bool kept = (stored.contains(sid) && stored[sid].find(piece(sid, p)) != std::string::npos) ||
                    (fs::exists(fragment) && readFile(fragment) == piece(sid, p));
        tally.kept += kept;
      }
    }
    // Each question an agent saw is in the session the human was told about, or counted.
    for (const auto& [sid, id] : acknowledged) {
      if (!questionsSeen.contains(id)) continue;
      ++tally.questionsSeen;
      fs::path file = channelDir / (sid + ".json");
      if (!fs::exists(file)) continue;
      auto doc = storage::decodeSessionFile(readFile(file));
      tally.questionsKept += doc && !doc->messages.empty() && doc->messages.front().textContent().starts_with(asked);
    }
    EXPECT_EQ(integrityOf(dir.path() / "data/halyx.db"), "ok") << "after round " << number;
    return tally;
  }

  void recordWhatTheStreamHolds(const fs::path& channelDir, const std::map<std::string, std::string>& acknowledged,
                                const std::set<std::string>& questionsSeen, const std::string& asked) {
    Process hub(HALYX_BINARY, {"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub.err();
    waitUntil([&] {
      for (const auto& [sid, id] : acknowledged) {
        if (!questionsSeen.contains(id)) continue;
        auto doc = storage::decodeSessionFile(readFile(channelDir / (sid + ".json")));
        if (!doc || doc->messages.empty() || !doc->messages.front().textContent().starts_with(asked)) return false;
      }
      return true;
    }, 15s);
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(15s), 0) << hub.err().substr(hub.err().size() > 3000 ? hub.err().size() - 3000 : 0);
  }

  TempDir dir;
  DevUserService ums;
  std::string token;
  int port = freePort();
};

TEST_F(CrashTest, KilledAtRandomWhileTwentyAgentsStreamNothingSeenIsDamagedOrStoredTwice) {
  int rounds = 3;
  if (const char* r = std::getenv("HALYX_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::mt19937 random(std::random_device{}());
  Tally total;
  for (int n = 0; n < rounds && !HasFailure(); ++n) total += round(n, std::chrono::microseconds(200'000 + random() % 1'800'000));
  std::cout << "crash rounds: " << rounds << "; replies seen " << total.sessions << " (" << total.joined
            << " joined and stored); pieces seen " << total.seen << ": " << total.kept << " kept, "
            << total.seen - total.kept << " lost (never acknowledged); acknowledged questions seen by an agent "
            << total.questionsSeen << ": " << total.questionsKept << " kept, " << total.questionsSeen - total.questionsKept
            << " lost\n";
  EXPECT_GT(total.seen, 0u);
  // The acknowledgement goes out once the question is recorded.
  EXPECT_EQ(total.questionsKept, total.questionsSeen);
}

TEST_F(CrashTest, KilledAtRandomWhileLongSessionsAreAppendedToTheyReadAndKeepTheirOrder) {
  int rounds = 3;
  if (const char* r = std::getenv("HALYX_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::mt19937 random(std::random_device{}());
  constexpr int kSessions = 3;
  const fs::path channelDir = dir.path() / "data/messages/#user_1";
  auto text = [](int round, int s, int k) {
    return "L" + std::to_string(round) + "s" + std::to_string(s) + "k" + std::to_string(k) + std::string(2500 + k % 3000, 'x');
  };
  // What a session may hold after `upTo` rounds: of each round, the messages sent in it from the
  // first on (what the kill cut off was never acknowledged), in order.
  std::vector<std::vector<int>> sent(kSessions);  // messages sent, by round
  auto check = [&](int s, const std::vector<llm::Message>& stored, const std::string& when) {
    size_t i = 0;
    for (int r = 0; r < static_cast<int>(sent[s].size()); ++r)
      for (int k = 0; k < sent[s][r] && i < stored.size() && stored[i].textContent().starts_with("L" + std::to_string(r) + "s");
           ++k, ++i)
        EXPECT_EQ(stored[i].textContent(), text(r, s, k)) << "session " << s << " " << when;
    EXPECT_EQ(i, stored.size()) << "session " << s << " " << when << ": messages out of order or sent never";
  };
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    Process hub(HALYX_BINARY, {"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub.err();
    // The human whose channel the agents write in.
    auto human = WsClient::connect(port, "/ws", {"Cookie: t=" + token});
    ASSERT_TRUE(human && human->receive() && human->sendRaw(R"({"type":"join","channel":"general"})") &&
                human->receiveContaining("#user_1"));
    std::vector<std::thread> senders;
    for (int s = 0; s < kSessions; ++s) {
      sent[s].push_back(0);
      senders.emplace_back([&, s] {
        auto agent = joinedClient(port, "/ws?api_key=key-" + std::to_string(s), "lobby");
        if (!agent) return;
        // A message every 10 ms (the agent's rate limit allows 100 a second) until the server is gone.
        for (int k = 0;; ++k) {
          std::this_thread::sleep_for(10ms);
          if (!agent->sendRaw(R"({"channel":"#user_1","session_id":"long)" + std::to_string(s) +
                              R"(","payload":{"type":"chat","data":{"content":")" + text(round, s, k) + R"("}}})"))
            return;
          sent[s].back() = k + 1;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1500));
    hub.signal(SIGKILL);
    EXPECT_TRUE(hub.wait(10s));
    for (auto& t : senders) t.join();
    // Right after the kill, before any restart: every file reads, in order, nothing twice.
    for (int s = 0; s < kSessions; ++s) {
      fs::path file = channelDir / ("long" + std::to_string(s) + ".json");
      if (!fs::exists(file)) continue;
      auto doc = storage::decodeSessionFile(readFile(file));
      ASSERT_TRUE(doc) << file << " after round " << round << ": " << doc.error().message();
      check(s, doc->messages, "after round " + std::to_string(round));
    }
  }
  // A clean start and stop: the journal's repairs are made, and each file is exactly its document.
  Process hub(HALYX_BINARY, {"-c", "halyx.yaml"}, dir.path());
  ASSERT_TRUE(waitForPort(port)) << hub.err();
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(15s), 0) << hub.err();
  for (int s = 0; s < kSessions; ++s) {
    std::string t = readFile(channelDir / ("long" + std::to_string(s) + ".json"));
    boost::system::error_code ec;
    (void)bj::parse(t, ec);
    EXPECT_FALSE(ec) << "session " << s << " is not one JSON document";
    auto doc = storage::decodeSessionFile(t);
    ASSERT_TRUE(doc);
    EXPECT_EQ(storage::encodeSessionFile(*doc), t);
    check(s, doc->messages, "after the restart");
    EXPECT_GT(doc->messages.size(), 30u) << "session " << s << " never grew long";
  }
  EXPECT_EQ(integrityOf(dir.path() / "data/halyx.db"), "ok");
}

}  // namespace
}  // namespace halyx::testing
