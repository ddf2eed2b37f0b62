// Nodes of a cluster in one process, through the in-memory NATS server: presence and floors
// between nodes, a dead node's partitions taken over once their keys expire, and a partition
// handed over cleanly to a node that joins. Leases last 1.5 s.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "channel_config/channel_config.hpp"
#include "cluster/kv_presence.hpp"
#include "cluster/partition_owner.hpp"
#include "cluster/record_stream.hpp"
#include "core/text_forms.hpp"
#include "protocol/envelope.hpp"
#include "secretary/secretary.hpp"
#include "support/fake_nats.hpp"
#include "../storage/store_fixture.hpp"

namespace halyx::cluster {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(FakeClusterPresence, NodesSeeEachOthersMembersAndFloorsAndOneSurvivorClaimsTheSilentNode) {
  testing::FakeNats server;
  auto ca = server.connect(), cb = server.connect(), cc = server.connect();
  auto open = [](nats::Client& c, const char* node) {
    auto p = KvPresence::open(c, {.cluster = "t", .node = node, .silenceLimit = 150ms});
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  };
  auto a = open(*ca, "a"), b = open(*cb, "b"), c = open(*cc, "c");
  for (auto* p : {a.get(), b.get(), c.get()}) ASSERT_TRUE(p->heartbeat());
  ASSERT_TRUE(a->announce("#lobby", {{"user_1", "human", "Ann"}, {"agent_1", "agent", "Echo"}}));
  EXPECT_TRUE(eventually([&] { return b->remoteCount("#lobby") == 2 && c->liveNodes() == 3; }));
  EXPECT_EQ(a->remoteCount("#lobby"), 0u);

  // Of two speakers through two nodes, the first holds the floor and the other learns who does.
  auto first = b->claimFloor("s1", {.speakerID = "agent_b", .renewedUnixMillis = text::unixMillis(), .streaming = true}, 60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held);
  EXPECT_TRUE(eventually([&] { return a->floorOf("s1").has_value(); }));
  auto second = a->claimFloor("s1", {.speakerID = "agent_a", .renewedUnixMillis = text::unixMillis(), .streaming = true}, 60s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held);
  EXPECT_EQ(second->holder, "agent_b");
  EXPECT_EQ(second->node, "b");

  // "a" stops beating; the two others both look, and exactly one speaks for its members.
  auto until = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(b->heartbeat());
    ASSERT_TRUE(c->heartbeat());
    std::this_thread::sleep_for(20ms);
  }
  auto byB = b->claimSilentNodes();
  auto byC = c->claimSilentNodes();
  ASSERT_EQ(byB.size() + byC.size(), 1u);
  const auto& gone = byB.empty() ? byC.front() : byB.front();
  EXPECT_EQ(gone.node, "a");
  ASSERT_EQ(gone.channels.size(), 1u);
  EXPECT_EQ(gone.channels[0].channel, "#lobby");
  EXPECT_EQ(gone.channels[0].members.size(), 2u);
  EXPECT_TRUE(eventually([&] { return b->remoteCount("#lobby") == 0 && b->liveNodes() == 2; }));
}

// Two nodes' record appliers over one data directory, as nodes on one machine share it.
class FakeClusterRecording : public storage::StoreTest {
 protected:
  static constexpr int kPartitions = 2;

  void SetUp() override {
    StoreTest::SetUp();
    channelcfg::SetConfigDir((dir.path() / "channels").string());
    dir.write("channels/team.yaml", "channel:\n  id: team\nsecretary:\n  enabled: true\n  model: m\n");
    publisher = server.connect();
    ASSERT_TRUE(publisher->ensureStream({.name = "records", .subjects = {"records.*"}}));
    leases = *publisher->keyValue("leases", {.history = 1, .ttlMs = kLease.count()});
  }
  void TearDown() override { channelcfg::SetConfigDir(""); }

  // A node's record applier, ticked as a node ticks it (every 50 ms) with the live nodes the
  // test says there are, until it is stopped cleanly or dies.
  struct Node {
    std::unique_ptr<nats::Client> client;
    std::unique_ptr<secretary::Secretary> secretary;
    std::unique_ptr<PartitionOwner> owner;
    std::atomic<size_t> liveNodes = 1;
    std::jthread ticker;

    void run() {
      ticker = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          owner->tick(liveNodes);
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    void die() {
      ticker = {};
      owner->halt();
    }
    void stop() {
      ticker = {};
      owner->release(std::chrono::steady_clock::now() + 2s);
    }
  };
  std::unique_ptr<Node> start(const std::string& name) {
    auto node = std::make_unique<Node>();
    Node& n = *node;
    n.client = server.connect();
    n.secretary = std::make_unique<secretary::Secretary>(messages.get(), *files, sessions.get(), secretary::SecretaryOptions{});
    auto owner = PartitionOwner::open(*n.client,
                                      {.node = name,
                                       .bucket = "leases",
                                       .stream = "records",
                                       .subjectPrefix = "records.",
                                       .partitions = kPartitions,
                                       .leaseTime = kLease},
                                      *n.secretary);
    EXPECT_TRUE(owner) << owner.error().message();
    n.owner = std::move(*owner);
    n.run();
    return node;
  }
  // A person's message into the session, published as a node publishes what it routed.
  void publish(const std::string& session, const std::string& text) {
    protocol::EnvelopeMessage e{.id = "m-" + session + "-" + text,
                                .channel = "#team",
                                .sessionID = session,
                                .from = "user_1",
                                .fromUsername = "Ann",
                                .to = {},
                                .unixMillis = 1700000000123,
                                .payload = {"chat", bj::object{{"content", text}}}};
    int p = partitionOf(e.channel, session, kPartitions);
    ASSERT_TRUE(publisher->publishToStream("records." + std::to_string(p), protocol::encodeEnvelope(e), e.id, {}));
  }
  std::string holderOf(int partition) {
    auto e = leases->get("p" + std::to_string(partition));
    return e && *e ? (*e)->value : "";
  }
  std::vector<std::string> texts(const std::string& session) {
    std::vector<std::string> out;
    if (auto doc = files->LoadSessionFile("#team", session))
      for (const auto& m : doc->messages) out.push_back(m.textContent());
    return out;
  }
  // Two sessions, one in each partition.
  std::pair<std::string, std::string> sessionsOfEachPartition() {
    std::string s[kPartitions];
    for (int i = 0; s[0].empty() || s[1].empty(); ++i) {
      std::string id = "s" + std::to_string(i);
      s[partitionOf("#team", id, kPartitions)] = id;
    }
    return {s[0], s[1]};
  }

  // Longer than the margin a holder keeps before its key could expire.
  static constexpr std::chrono::milliseconds kLease{1500};
  testing::FakeNats server;
  std::unique_ptr<nats::Client> publisher;
  std::unique_ptr<nats::KvBucket> leases;
};

TEST_F(FakeClusterRecording, ADeadNodesPartitionsAreTakenOnceTheirKeysExpireAndNothingIsRecordedTwice) {
  auto [s0, s1] = sessionsOfEachPartition();
  auto a = start("a");
  ASSERT_TRUE(eventually([&] { return holderOf(0) == "a" && holderOf(1) == "a"; }));
  publish(s0, "one");
  publish(s1, "one");
  ASSERT_TRUE(eventually([&] { return texts(s0).size() == 1 && texts(s1).size() == 1; }));

  // "a" dies: its keys stay until they expire, and what it never applied waits in the stream.
  a->die();
  publish(s0, "two");
  publish(s1, "two");
  auto b = start("b");
  std::this_thread::sleep_for(100ms);  // two of its ticks
  EXPECT_EQ(holderOf(0), "a") << "taken before the dead node's key expired";
  ASSERT_TRUE(eventually([&] { return holderOf(0) == "b" && holderOf(1) == "b"; }));
  ASSERT_TRUE(eventually([&] { return texts(s0).size() == 2 && texts(s1).size() == 2; }));
  EXPECT_EQ(texts(s0), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(texts(s1), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(eventually([&] { return server.streamMessages("records") == 0; }));
  b->stop();
  EXPECT_EQ(holderOf(0), "free");
  EXPECT_EQ(holderOf(1), "free");
}

TEST_F(FakeClusterRecording, AJoiningNodeIsHandedItsShareWithoutWaitingForAnExpiryAndBothRecordOn) {
  auto [s0, s1] = sessionsOfEachPartition();
  auto a = start("a");
  publish(s0, "one");
  publish(s1, "one");
  ASSERT_TRUE(eventually([&] { return texts(s0).size() == 1 && texts(s1).size() == 1; }));

  // With two live nodes "a" gives one partition back, marked free once what it handed over is
  // acknowledged, and "b" takes it: well within a lease.
  auto b = start("b");
  auto joined = std::chrono::steady_clock::now();
  a->liveNodes = 2;
  b->liveNodes = 2;
  ASSERT_TRUE(eventually([&] {
    auto h0 = holderOf(0), h1 = holderOf(1);
    return (h0 == "a" && h1 == "b") || (h0 == "b" && h1 == "a");
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - joined, kLease);
  publish(s0, "two");
  publish(s1, "two");
  ASSERT_TRUE(eventually([&] { return texts(s0).size() == 2 && texts(s1).size() == 2; }));
  EXPECT_EQ(texts(s0), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(texts(s1), (std::vector<std::string>{"one", "two"}));
  a->stop();
  b->stop();
}

}  // namespace
}  // namespace halyx::cluster
