// A pooled agent with members on two hosts: the host of node a dies (its links dropped, then
// kill -9 of everything on it) while a driver on host b streams into sessions its members serve.
// Each session the dead host's members served goes on with a member on host b; no message
// reaches two members, no session is served by two members at once, and the checker finds
// nothing lost, doubled or reordered.
#include "support/cluster_on_hosts.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "support/history_checker.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

std::string chat(const std::string& session, const std::string& content) {
  return R"({"channel":"#lobby","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":")" + content +
         R"("}}})";
}

// One member of the pool, logging every chat message it is delivered on a thread of its own
// until it is stopped or its connection ends.
class Member {
 public:
  Member(std::string name, bool onDeadHost, std::unique_ptr<WsClient> c, const std::filesystem::path& logFile)
      : name_(std::move(name)), onDeadHost_(onDeadHost), c_(std::move(c)), log_(logFile, name_) {
    reader_ = std::thread([this] {
      while (!stop_) {
        auto text = c_->receive(200ms);
        if (!text) {
          if (c_->closedWith(0ms)) return;
          continue;
        }
        bj::value v = bj::parse(*text);
        const auto* payload = v.as_object().if_contains("payload");
        if (!payload || payload->at("type") != "chat") continue;
        std::string session(v.at("session_id").as_string()), content(payload->at("data").at("content").as_string());
        log_.delivered(session, content);
        std::lock_guard lk(mu_);
        delivered_.emplace_back(std::move(session), std::move(content));
      }
    });
  }
  ~Member() { stop(); }
  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  std::vector<std::pair<std::string, std::string>> delivered() const {
    std::lock_guard lk(mu_);
    return delivered_;
  }
  const std::string& name() const { return name_; }
  bool onDeadHost() const { return onDeadHost_; }

 private:
  const std::string name_;
  const bool onDeadHost_;
  std::unique_ptr<WsClient> c_;
  ClientLog log_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> delivered_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

TEST_F(ClusterOnHostsTest, ADeadHostsPooledSessionsMoveToMembersOnAnotherHost) {
  dir.write("channels/default.yaml", "moderator: {enabled: false}\nsecretary: {enabled: true}\n");
  nodeConfig = "channel_config_dir: channels\n";
  apiKeys = "[{key: pooled-key, name: Worker, pool: true}, {key: driver-key, name: Driver, rate: 100000}]";
  int a = startNodeOnHost("a"), b = startNodeOnHost("b");
  ASSERT_TRUE(a && b);
  std::string id;
  auto driver = agentOnHost("b", "driver-key", &id, "", "lobby");
  ASSERT_TRUE(driver);
  // Two members on each host, each connected to its host's node.
  std::vector<std::unique_ptr<Member>> members;
  for (const char* host : {"a", "a", "b", "b"}) {
    auto c = agentOnHost(host, "pooled-key", &id, "", "lobby");
    ASSERT_TRUE(c);
    const std::string name = std::string(host) + std::to_string(members.size());
    members.push_back(std::make_unique<Member>(name, host == std::string("a"), std::move(c), dir.path() / (name + ".log")));
  }
  ASSERT_TRUE(nodeLogGets("b", "cluster: node a has 2 agents", 15s));
  ASSERT_TRUE(nodeLogGets("a", "cluster: node b has 3 agents", 15s));

  ClientLog driverLog(dir.path() / "driver.log", "driver");
  constexpr int kSessions = 12;
  std::vector<std::string> sessions;
  for (int s = 0; s < kSessions; ++s) sessions.push_back("p" + std::to_string(s));
  // The driver's acknowledgements (one per new session, once its first message is recorded).
  std::atomic<bool> driving{true};
  std::thread acks([&] {
    while (driving) {
      auto text = driver->receive(200ms);
      if (!text || text->find("\"message_ack\"") == std::string::npos) continue;
      std::string session(bj::parse(*text).at("session_id").as_string());
      driverLog.acked(session, session + " m0");
    }
  });
  // Which round each message was sent in, and the rounds that were sent while host a was dying.
  std::map<std::string, int> roundOf;
  auto sendRound = [&](int round) {
    for (const auto& s : sessions) {
      const std::string m = s + " m" + std::to_string(round);
      roundOf[m] = round;
      driverLog.sent(s, m);
      driver->send(chat(s, m));
    }
  };
  auto servedSoFar = [&] {
    std::set<std::string> served;
    for (const auto& member : members)
      for (const auto& [session, content] : member->delivered()) served.insert(session);
    return served.size();
  };

  // Mid-session: every session has been served before the host dies.
  int round = 0;
  sendRound(round++);
  ASSERT_TRUE(waitUntil([&] { return servedSoFar() == kSessions; }, 10s)) << servedSoFar() << " sessions served";
  for (; round < 20; ++round) {
    sendRound(round);
    std::this_thread::sleep_for(50ms);
  }
  // Host a dies as a machine does: its links drop first, so nothing it says on the way out (a
  // closed socket) reaches anyone.
  ASSERT_TRUE(hosts.cut("a", {"n0", "n1", "n2", "b"})) << hosts.failure();
  hosts.killAll("a");
  const int killedAt = round;
  int goneAt = 0;
  for (int after = 0; after < 20; ++round) {
    sendRound(round);
    std::this_thread::sleep_for(50ms);
    if (!goneAt && nodeLogGets("b", "cluster: node a sent no heartbeat", 0ms)) goneAt = round + 1;
    if (goneAt) ++after;
    ASSERT_LT(round, 400) << "node b never declared node a gone";
  }
  const int rounds = round;
  // From two rounds after node b declared a gone, every message reaches a member of host b.
  const int movedFrom = goneAt + 2;

  // Everything is recorded, each session once, in the order it was sent.
  RecordedSessions recorded;
  for (const auto& s : sessions) {
    const auto file = dir.path() / "data/messages/#lobby" / (s + ".json");
    EXPECT_TRUE(waitUntil([&] { return recordedContents(file).size() >= static_cast<size_t>(rounds); }, 30s))
        << s << ": " << recordedContents(file).size() << " of " << rounds << " recorded";
    recorded[s] = recordedContents(file);
  }
  std::this_thread::sleep_for(500ms);  // nothing more comes
  driving = false;
  acks.join();
  for (auto& m : members) m->stop();

  // Who served each message, by session and round.
  std::map<std::string, std::map<int, std::vector<const Member*>>> servedBy;
  for (const auto& m : members)
    for (const auto& [session, content] : m->delivered()) servedBy[session][roundOf.at(content)].push_back(m.get());
  int unserved = 0, moved = 0;
  for (const auto& s : sessions) {
    const Member* before = nullptr;
    int switches = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto& at = servedBy[s][r];
      EXPECT_LE(at.size(), 1u) << s << " m" << r << " reached " << at.size() << " members";
      if (at.empty()) {
        ++unserved;
        EXPECT_TRUE(r >= killedAt && r < movedFrom) << s << " m" << r << " reached no member";
        continue;
      }
      const Member* now = at.front();
      if (r >= movedFrom) EXPECT_FALSE(now->onDeadHost()) << s << " m" << r << " reached " << now->name();
      if (before && now != before) {
        ++switches;
        EXPECT_TRUE(before->onDeadHost() && !now->onDeadHost())
            << s << " moved from " << before->name() << " to " << now->name() << " at m" << r;
      }
      before = now;
    }
    EXPECT_LE(switches, 1) << s << " changed members " << switches << " times";
    moved += switches;
  }
  EXPECT_GT(moved, 0) << "no session was served on host a before it died";

  std::vector<std::filesystem::path> logs{dir.path() / "driver.log"};
  for (const auto& m : members) logs.push_back(dir.path() / (m->name() + ".log"));
  HistoryReport report = checkHistory(logs, recorded);
  EXPECT_TRUE(report.clean()) << report.summary();
  std::cout << "[ figures  ] " << moved << " of " << kSessions << " sessions moved to host b; node a declared gone "
            << (goneAt - killedAt) * 50 << "+ ms after it died; " << unserved << " of " << kSessions * rounds
            << " messages, sent to its members before then, reached no member (recorded all the same)\n";
}

}  // namespace
}  // namespace halyx::testing
