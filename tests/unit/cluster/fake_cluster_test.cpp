// Nodes of a cluster in one process, through the in-memory NATS server: presence and floors
// between nodes, a dead node's partitions taken over once their keys expire, and a partition
// handed over cleanly to a node that joins. Leases last 1.5 s.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "channel_config/channel_config.hpp"
#include "cluster/floor_sharing.hpp"
#include "cluster/kv_floors.hpp"
#include "cluster/kv_presence.hpp"
#include "cluster/names.hpp"
#include "cluster/nats_bus.hpp"
#include "cluster/partition_owner.hpp"
#include "cluster/pool_records.hpp"
#include "cluster/record_stream.hpp"
#include "core/text_forms.hpp"
#include "hub/agent_pool.hpp"
#include "hub/participant.hpp"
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

// One node's presence and floors, the floors fed by presence's watch of the bucket as in a node.
struct PresenceNode {
  std::unique_ptr<KvFloors> floors;
  std::unique_ptr<KvPresence> presence;
};

PresenceNode openNode(nats::Client& c, const char* name) {
  PresenceNode n;
  auto floors = KvFloors::open(c, "t", name);
  EXPECT_TRUE(floors) << floors.error().message();
  n.floors = std::move(*floors);
  KvFloors* f = n.floors.get();
  auto p = KvPresence::open(c, {.cluster = "t",
                                .node = name,
                                .silenceLimit = 150ms,
                                .otherEntry = [f](const nats::KvEntry& e) { f->apply(e); },
                                .nodeGone = [f](const std::string& gone) { f->releaseFloorsOf(gone); }});
  EXPECT_TRUE(p) << p.error().message();
  n.presence = std::move(*p);
  return n;
}

TEST(FakeClusterPresence, NodesSeeEachOthersMembersAndFloorsAndOneSurvivorClaimsTheSilentNode) {
  testing::FakeNats server;
  auto ca = server.connect(), cb = server.connect(), cc = server.connect();
  PresenceNode na = openNode(*ca, "a"), nb = openNode(*cb, "b"), nc = openNode(*cc, "c");
  KvPresence *a = na.presence.get(), *b = nb.presence.get(), *c = nc.presence.get();
  for (auto* p : {a, b, c}) ASSERT_TRUE(p->heartbeat());
  ASSERT_TRUE(a->announce("#lobby", {{"user_1", "human", "Ann"}, {"agent_1", "agent", "Echo"}}));
  EXPECT_TRUE(eventually([&] { return b->remoteCount("#lobby") == 2 && c->liveNodes() == 3; }));
  EXPECT_EQ(a->remoteCount("#lobby"), 0u);

  // Of two speakers through two nodes, the first holds the floor and the other learns who does.
  auto now = [] { return text::unixMillis(); };
  auto first = nb.floors->claimFloor("s1", {.speakerID = "agent_b", .renewedUnixMillis = now(), .streaming = true}, 60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held);
  EXPECT_TRUE(eventually([&] { return na.floors->floorOf("s1").has_value(); }));
  EXPECT_FALSE(nb.floors->floorOf("s1").has_value());  // a node's own floors are its moderator's
  auto second = na.floors->claimFloor("s1", {.speakerID = "agent_a", .renewedUnixMillis = now(), .streaming = true}, 60s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held);
  EXPECT_EQ(second->holder, "agent_b");
  EXPECT_EQ(second->node, "b");
  // A floor held through "a", which is about to fall silent.
  ASSERT_TRUE(na.floors->claimFloor("s2", {.speakerID = "agent_a", .renewedUnixMillis = now(), .streaming = true}, 60s));
  ASSERT_TRUE(eventually([&] { return nb.floors->floorOf("s2") && nc.floors->floorOf("s2"); }));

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
  // Its floor is free on both survivors; the one "b" holds stays held.
  EXPECT_TRUE(eventually([&] { return !nb.floors->floorOf("s2") && !nc.floors->floorOf("s2"); }));
  EXPECT_TRUE(nc.floors->floorOf("s1").has_value());
}

// Packs of deliveries are sent only while every live node's heartbeat says it reads them: a
// node of the earlier version writes the bare time, and once it is declared gone it counts no more.
TEST(FakeClusterPresence, PacksAreReadEverywhereUntilANodeOfTheEarlierVersionBeats) {
  testing::FakeNats server;
  auto ca = server.connect(), cb = server.connect(), raw = server.connect();
  PresenceNode na = openNode(*ca, "a"), nb = openNode(*cb, "b");
  for (auto* p : {na.presence.get(), nb.presence.get()}) ASSERT_TRUE(p->heartbeat());
  ASSERT_TRUE(eventually([&] { return na.presence->liveNodes() == 2; }));
  EXPECT_TRUE(na.presence->everyNodeReadsPacks());
  auto bucket = raw->keyValue("halyx_t", {});
  ASSERT_TRUE(bucket);
  ASSERT_TRUE((*bucket)->put("n.old", std::to_string(text::unixMillis())));
  EXPECT_TRUE(eventually([&] { return !na.presence->everyNodeReadsPacks() && !nb.presence->everyNodeReadsPacks(); }));
  ASSERT_TRUE((*bucket)->put("n.old", "gone"));
  EXPECT_TRUE(eventually([&] { return na.presence->everyNodeReadsPacks() && nb.presence->everyNodeReadsPacks(); }));
}

// Floor sharing: a floor given while no other node needs it is kept here, and written once a
// member of its channel appears elsewhere, or another node's agents; later ones are written at
// once, a release frees the session there, and a floor given while NATS is away goes out once
// it is back.
TEST(FakeClusterFloors, FloorsReachTheOtherNodeOnceItHasAgentsAndAfterAnOutage) {
  testing::FakeNats server;
  auto ca = server.connect(), cb = server.connect();
  PresenceNode a = openNode(*ca, "a"), b = openNode(*cb, "b");
  std::atomic<bool> agentsAtB{false}, memberAtB{false};
  FloorSharing sharing(
      *a.floors, [&](const std::string& channel) { return agentsAtB || (memberAtB && channel == "#room"); }, *ca,
      nullptr, 120s);
  sharing.start();
  auto seenAtB = [&](const char* session) {
    auto f = b.floors->floorOf(session);
    return f && f->speakerID == "agent_a";
  };

  sharing.taken("#room", "s0", "agent_a", true);
  sharing.taken("#hall", "s1", "agent_a", true);
  memberAtB = true;
  sharing.shareFloorsIn("#room");
  EXPECT_TRUE(eventually([&] { return seenAtB("s0"); }));
  EXPECT_FALSE(b.floors->floorOf("s1"));  // nobody of #hall is elsewhere
  agentsAtB = true;
  sharing.agentsSeen();
  EXPECT_TRUE(eventually([&] { return seenAtB("s1"); }));
  sharing.taken("#hall", "s2", "agent_a", false);
  EXPECT_TRUE(eventually([&] { return seenAtB("s2") && !b.floors->floorOf("s2")->streaming; }));
  sharing.released("s1");
  EXPECT_TRUE(eventually([&] { return !b.floors->floorOf("s1"); }));
  EXPECT_TRUE(seenAtB("s2"));

  server.setDown(true);
  sharing.taken("#hall", "s3", "agent_a", true);
  server.setDown(false);
  sharing.reconnected();
  EXPECT_TRUE(eventually([&] { return seenAtB("s3"); }));
  sharing.stop();
}

// The bucket out of reach for every node for longer than the silence limit (a NATS cluster
// choosing its new leader) makes nobody gone: the first node whose heartbeat is stored again
// gives the others their time to beat from then on, and claims only one that stays silent.
TEST(FakeClusterPresence, AnOutageOfTheBucketForEveryNodeMakesNobodyGone) {
  testing::FakeNats server;
  auto ca = server.connect(), cb = server.connect();
  auto a = KvPresence::open(*ca, {.cluster = "t", .node = "a", .silenceLimit = 150ms});
  auto b = KvPresence::open(*cb, {.cluster = "t", .node = "b", .silenceLimit = 150ms});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->heartbeat() && (*b)->heartbeat());
  ASSERT_TRUE(eventually([&] { return (*a)->liveNodes() == 2; }));

  server.setDown(true);
  auto until = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_FALSE((*a)->heartbeat());
    EXPECT_TRUE((*a)->claimSilentNodes().empty());  // its own silence is everybody's
    std::this_thread::sleep_for(20ms);
  }
  server.setDown(false);
  ASSERT_TRUE((*a)->heartbeat());
  EXPECT_TRUE((*a)->claimSilentNodes().empty());  // b has not had its turn yet
  EXPECT_EQ((*a)->liveNodes(), 2u);

  // b stays silent past the limit from then on: now it is gone.
  until = std::chrono::steady_clock::now() + 250ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE((*a)->heartbeat());
    std::this_thread::sleep_for(20ms);
  }
  auto gone = (*a)->claimSilentNodes();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone.front().node, "b");
}

// A heartbeat the server stored while its answer was lost (a request that timed out at the
// client on a busy server) is still the node's own: it does not count as declared gone, which
// would make it announce every member again.
TEST(FakeClusterPresence, AHeartbeatWhoseAnswerWasLostIsStillTheNodesOwn) {
  testing::FakeNats server;
  auto ca = server.connect();
  auto a = KvPresence::open(*ca, {.cluster = "t", .node = "a"});
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->heartbeat());
  ASSERT_TRUE((*a)->heartbeat());
  for (int i = 0; i < 2; ++i) {
    server.loseNextWriteAnswer();
    auto beat = (*a)->heartbeat();
    ASSERT_TRUE(beat);
    EXPECT_FALSE(*beat) << "taken as revived after lost answer " << i;
  }
  auto next = (*a)->heartbeat();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

// A human's channel counts the agents of every node that has any, before that node has pulled
// them in and said so, as far as their keys' scopes allow; once it has, its own word counts.
TEST(FakeClusterPresence, AHumansChannelCountsTheAgentsEveryOtherNodeWillPullIn) {
  testing::FakeNats server;
  auto ca = server.connect(), cb = server.connect();
  auto a = std::move(*KvPresence::open(*ca, {.cluster = "t", .node = "a"}));
  auto b = std::move(*KvPresence::open(*cb, {.cluster = "t", .node = "b"}));
  ASSERT_TRUE(a->heartbeat() && b->heartbeat());
  // A live node that never said whether it has agents (an earlier version) may have some.
  ASSERT_TRUE(eventually([&] { return a->liveNodes() == 2; }));
  EXPECT_TRUE(a->agentsElsewhere());
  ASSERT_TRUE(b->announceAgents({}));
  EXPECT_TRUE(eventually([&] { return !a->agentsElsewhere(); }));
  ASSERT_TRUE(b->announceAgents({{.id = "agent_1"},
                                 {.id = "agent_2", .everyChannel = false, .patterns = {"#user_1*"}},
                                 {.id = "agent_3", .everyChannel = false, .patterns = {"#team"}}}));
  struct Case {
    const char* channel;
    size_t count;
  } cases[] = {{"#user_1", 2}, {"#user_12", 2}, {"#user_2", 1}, {"#team", 0}};
  ASSERT_TRUE(eventually([&] { return a->remoteCount("#user_1") == 2; }));
  EXPECT_TRUE(a->agentsElsewhere());
  EXPECT_TRUE(b->agentsElsewhere());  // a has not said yet
  ASSERT_TRUE(a->announceAgents({}));
  EXPECT_TRUE(eventually([&] { return !b->agentsElsewhere(); }));
  for (const auto& c : cases) EXPECT_EQ(a->remoteCount(c.channel), c.count) << c.channel;
  EXPECT_EQ(b->remoteCount("#user_1"), 0u);  // a node's own agents are its hub's to count
  // The members counted are named too (the moderator chooses among them), unnamed until published.
  auto ids = [&](const char* channel) {
    std::set<std::string> out;
    for (const auto& m : a->remoteMembers(channel)) out.insert(m.id + "/" + m.kind + "/" + m.name);
    return out;
  };
  EXPECT_EQ(ids("#user_12"), (std::set<std::string>{"agent_1/agent/", "agent_2/agent/"}));
  EXPECT_TRUE(ids("#team").empty());

  ASSERT_TRUE(b->announce("#user_2", {{"agent_1", "agent", "Echo"}, {"agent_9", "agent", "Late"}}));
  EXPECT_TRUE(eventually([&] { return a->remoteCount("#user_2") == 2; }));
  EXPECT_EQ(ids("#user_2"), (std::set<std::string>{"agent_1/agent/Echo", "agent_9/agent/Late"}));
  ASSERT_TRUE(b->announceAgents({}));
  EXPECT_TRUE(eventually([&] { return a->remoteCount("#user_1") == 0; }));
  EXPECT_EQ(a->remoteCount("#user_2"), 2u);
}

// The bus: a node following every channel gets each delivery once, with its channel and
// audience, in the order published, whether or not it also follows the channel by itself; back
// to following channels one by one it gets only those.
TEST(FakeClusterBus, DeliveriesArriveOnceInOrderWhetherEveryChannelOrOnlySomeAreFollowed) {
  testing::FakeNats server;
  auto ca = server.connect({.noEcho = true}), cb = server.connect({.noEcho = true});
  std::mutex mu;
  std::vector<std::string> got;
  NatsBus a(*ca, "t", [](const std::string&, SharedText, Audience) {});
  NatsBus b(*cb, "t", [&](const std::string& channel, SharedText text, Audience audience) {
    std::lock_guard lk(mu);
    got.push_back(channel + " " + *text + (audience.agentsOnly ? " agents" : "") +
                  (audience.to.empty() ? "" : " to " + audience.to.front()));
  });
  auto received = [&] {
    std::lock_guard lk(mu);
    return got;
  };
  b.follow("#room");
  b.followAll(true);
  ASSERT_TRUE(cb->flush(1000));
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    std::string channel = i % 2 ? "#room" : "#user_" + std::to_string(i % 7);
    a.publish(channel, std::to_string(i), {.to = i % 3 ? std::vector<std::string>{} : std::vector<std::string>{"x"},
                                           .agentsOnly = i % 5 == 0});
    expected.push_back(channel + " " + std::to_string(i) + (i % 5 == 0 ? " agents" : "") + (i % 3 ? "" : " to x"));
  }
  a.drain(5s);
  ASSERT_TRUE(eventually([&] { return received().size() >= expected.size(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received(), expected);

  b.followAll(false);
  ASSERT_TRUE(cb->flush(1000));
  {
    std::lock_guard lk(mu);
    got.clear();
  }
  a.publish("#user_1", "not followed", {});
  a.publish("#room", "kept", {});
  ASSERT_TRUE(eventually([&] { return received().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received(), std::vector<std::string>{"#room kept"});
}

// An agent's streamed pieces follow each other on the bus: they go out as one message where
// every node reads packs, and one message each (what a node of the earlier version reads)
// where one may not; either way each arrives once, in order, with its own audience.
TEST(FakeClusterBus, RunsOfOneChannelGoOutPackedOnlyWhereEveryNodeReadsPacks) {
  for (bool everyNodeReadsPacks : {false, true}) {
    SCOPED_TRACE(everyNodeReadsPacks ? "packed" : "one message each");
    testing::FakeNats server;
    auto ca = server.connect({.noEcho = true}), cb = server.connect({.noEcho = true}), cc = server.connect();
    std::mutex mu;
    std::vector<std::string> got;
    size_t messages = 0, packs = 0;
    NatsBus a(*ca, "t", [](const std::string&, SharedText, Audience) {}, [&] { return everyNodeReadsPacks; });
    NatsBus b(*cb, "t", [&](const std::string& channel, SharedText text, Audience audience) {
      std::lock_guard lk(mu);
      got.push_back(channel + " " + *text + (audience.agentsOnly ? " agents" : "") + (audience.hubOnly ? " hub" : "") +
                    (audience.to.empty() ? "" : " to " + audience.to.front()) + " " + audience.session);
    });
    auto wire = cc->subscribe("halyx.t.ch.*", [&](const nats::Received& m) {
      std::lock_guard lk(mu);
      ++messages;
      if (m.header("Halyx-Pack")) ++packs;
    });
    ASSERT_TRUE(wire);
    b.followAll(true);
    ASSERT_TRUE(cb->flush(1000));
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
      std::string channel = "#user_" + std::to_string(i / 6), session = "s" + std::to_string(i / 6);
      Audience audience{.agentsOnly = i % 6 == 5, .session = session, .hubOnly = i % 12 == 11};
      if (i % 4 == 0) audience.to = {"m" + std::to_string(i)};
      a.publish(channel, "piece " + std::to_string(i), audience);
      expected.push_back(channel + " piece " + std::to_string(i) + (audience.agentsOnly ? " agents" : "") +
                         (audience.hubOnly ? " hub" : "") + (audience.to.empty() ? "" : " to " + audience.to.front()) +
                         " " + session);
    }
    a.drain(5s);
    auto received = [&] {
      std::lock_guard lk(mu);
      return got;
    };
    ASSERT_TRUE(eventually([&] { return received().size() >= expected.size(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received(), expected);
    std::lock_guard lk(mu);
    if (everyNodeReadsPacks) {
      EXPECT_GT(packs, 0u);
      EXPECT_LT(messages, expected.size());
    } else {
      EXPECT_EQ(packs, 0u);
      EXPECT_EQ(messages, expected.size());
    }
  }
}

// One pooled agent with two members on each of two nodes: every message of a session reaches
// exactly one member cluster-wide, the same one, both nodes delivering each message as the bus
// brings it to both; a member that leaves has its sessions go on with another, each once.
class FakeClusterPools : public ::testing::Test {
 protected:
  struct Node {
    std::string name;
    std::unique_ptr<nats::Client> client;
    std::unique_ptr<KvPresence> presence;
    std::unique_ptr<PoolRecords> records;
    std::shared_ptr<AgentPool> pool;
    std::vector<std::unique_ptr<Participant>> members;
  };
  void start(Node& n, const std::string& name) {
    n.name = name;
    n.client = server.connect();
    n.presence = std::move(*KvPresence::open(*n.client, {.cluster = "t", .node = name}));
    ASSERT_TRUE(n.presence->heartbeat());
    auto records = PoolRecords::open(*n.client, *n.presence, {.cluster = "t", .node = name});
    ASSERT_TRUE(records) << records.error().message();
    n.records = std::move(*records);
    n.pool = std::make_shared<AgentPool>("agent_k", *n.records, [this](const Participant& p, const SharedText& t) {
      got(p, *t);
    });
    for (int i = 0; i < 2; ++i) {
      n.members.push_back(std::make_unique<Participant>("agent_k", ParticipantKind::Agent));
      n.members.back()->pool = n.pool;
      n.pool->join(n.members.back().get());
      std::lock_guard lk(mu);
      names[n.members.back().get()] = n.pool->nameOf(n.members.back().get());
    }
    announce(n);
  }
  void announce(Node& n) {
    std::vector<Follower> agents;
    for (const auto& m : n.members)
      if (!n.pool->nameOf(m.get()).empty()) agents.push_back({.id = "agent_k", .member = n.pool->nameOf(m.get())});
    ASSERT_TRUE(n.presence->announceAgents(agents));
  }
  // Both nodes deliver the message, as each does what its hub or the bus brings.
  void deliver(const std::string& session, const std::string& text) {
    auto t = std::make_shared<const std::string>(session + " " + text);
    for (Node* n : {&a, &b})
      for (const auto& m : n->members)
        if (servesSession(*m, session, t)) got(*m, *t);
  }
  // (Called by a pool with its lock held: it asks no pool anything.)
  void got(const Participant& p, const std::string& text) {
    std::lock_guard lk(mu);
    received[text].push_back(names.at(&p));
  }
  std::map<std::string, std::vector<std::string>> receivedNow() {
    std::lock_guard lk(mu);
    return received;
  }

  testing::FakeNats server;
  Node a, b;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> received;  // text: the members it reached
  std::map<const Participant*, std::string> names;
};

TEST_F(FakeClusterPools, EachSessionIsServedByOneMemberAcrossNodesAndALeavingMembersSessionsGoOn) {
  start(a, "a");
  start(b, "b");
  ASSERT_TRUE(eventually([&] { return a.presence->poolMembers("agent_k").size() == 2 && b.presence->poolMembers("agent_k").size() == 2; }));
  constexpr int kSessions = 200;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kSessions; ++i) deliver("s" + std::to_string(i), std::to_string(round));
  ASSERT_TRUE(eventually([&] { return receivedNow().size() == 2 * kSessions; }));
  std::this_thread::sleep_for(50ms);
  std::map<std::string, std::string> servedBy;
  std::map<std::string, int> load;
  for (const auto& [text, members] : receivedNow()) {
    ASSERT_EQ(members.size(), 1u) << text << " reached " << members.size() << " members";
    std::string session = text.substr(0, text.find(' '));
    if (auto [it, first] = servedBy.try_emplace(session, members[0]); first)
      ++load[members[0]];
    else
      EXPECT_EQ(it->second, members[0]) << session << " changed members";
  }
  ASSERT_EQ(load.size(), 4u) << "every member serves some sessions";
  for (const auto& [member, n] : load) EXPECT_NEAR(n, kSessions / 4.0, kSessions / 4.0 * 0.2) << member;

  // A member of b leaves, and b says so: its sessions go on with others, each message once.
  std::string gone = b.pool->nameOf(b.members[0].get());
  b.pool->leave(b.members[0].get());
  b.members.erase(b.members.begin());
  announce(b);
  ASSERT_TRUE(eventually([&] { return !a.presence->poolMemberLive("agent_k", gone); }));
  {
    std::lock_guard lk(mu);
    received.clear();
  }
  std::set<std::string> moved;
  for (const auto& [session, member] : servedBy)
    if (member == gone) moved.insert(session);
  ASSERT_FALSE(moved.empty());
  for (const auto& session : moved) deliver(session, "after");
  ASSERT_TRUE(eventually([&] { return receivedNow().size() == moved.size(); }));
  std::this_thread::sleep_for(50ms);
  for (const auto& [text, members] : receivedNow()) {
    ASSERT_EQ(members.size(), 1u) << text;
    EXPECT_NE(members[0], gone) << text;
  }
}

// A record in use is written again once half its keeping time has passed, so an active session
// keeps its member; one left alone expires, and the session starts over.
TEST(FakeClusterPoolRecords, ARecordInUseIsRenewedAndAQuietOneExpires) {
  testing::FakeNats server;
  auto client = server.connect();
  auto presence = std::move(*KvPresence::open(*client, {.cluster = "t", .node = "a"}));
  auto records = std::move(*PoolRecords::open(*client, *presence, {.cluster = "t", .node = "a", .keepFor = 1000ms}));
  auto bucket = std::move(*client->keyValue("halyx_t_pools", {.ttlMs = 1000}));
  auto revisionOf = [&](const std::string& session) -> uint64_t {
    auto e = bucket->get(channelToken("agent_k") + "." + channelToken(session));
    return e && *e ? (*e)->revision : 0;
  };
  ASSERT_EQ(records->settleNow("agent_k", "s", {"a/1", "a/2"}).value_or(""), "a/1");
  uint64_t written = revisionOf("s");
  ASSERT_NE(written, 0u);
  EXPECT_EQ(records->recorded("agent_k", "s"), "a/1");

  // Used again after half the time: the same member, written anew.
  std::this_thread::sleep_for(550ms);
  EXPECT_EQ(records->recorded("agent_k", "s"), std::nullopt) << "due for renewal";
  ASSERT_EQ(records->settleNow("agent_k", "s", {"a/1", "a/2"}).value_or(""), "a/1");
  EXPECT_GT(revisionOf("s"), written);
  std::this_thread::sleep_for(600ms);
  EXPECT_NE(revisionOf("s"), 0u) << "a renewed record expired at its first writing's time";

  // Left alone, it is gone; the session is recorded afresh.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(revisionOf("s"), 0u);
  ASSERT_EQ(records->settleNow("agent_k", "s", {"a/2"}).value_or(""), "a/2");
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
  // An envelope into the session, published as a node publishes what it routed.
  void publish(const std::string& session, const std::string& from, bj::object data) {
    protocol::EnvelopeMessage e{.id = "m-" + session + "-" + from + "-" + bj::serialize(data),
                                .channel = "#team",
                                .sessionID = session,
                                .from = from,
                                .fromUsername = from,
                                .to = {},
                                .unixMillis = 1700000000123,
                                .payload = {"chat", std::move(data)}};
    int p = partitionOf(e.channel, session, kPartitions);
    ASSERT_TRUE(publisher->publishToStream("records." + std::to_string(p), protocol::encodeEnvelope(e), e.id, {}));
  }
  // A person's message.
  void publish(const std::string& session, const std::string& text) { publish(session, "user_1", {{"content", text}}); }
  // An agent's streamed reply: its pieces from `first` up to `end`, each "<tag><index>;", and its
  // "finished" when `finished`.
  void publishReply(const std::string& session, const std::string& agent, const std::string& tag, int first, int end,
                    bool finished = false) {
    for (int i = first; i < end; ++i)
      publish(session, agent, {{"content", tag + std::to_string(i) + ";"}, {"status", "reply"}, {"index", i}});
    if (finished) publish(session, agent, {{"content", ""}, {"status", "finished"}});
  }
  static std::string reply(const std::string& tag, int first, int end) {
    std::string out;
    for (int i = first; i < end; ++i) out += tag + std::to_string(i) + ";";
    return out;
  }
  // Fragment files of the session's reply on disk.
  size_t piecesOnDisk(const std::string& session) {
    auto parts = files->partsDirPath("#team", session);
    std::error_code ec;
    return parts ? std::distance(std::filesystem::directory_iterator(*parts, ec), {}) : 0;
  }
  // A node that holds both partitions and applies them: what is published from now on comes
  // after its takeover.
  std::unique_ptr<Node> startApplyingAll(const std::string& name) {
    server.holdDeliveries(true);
    auto node = start(name);
    EXPECT_TRUE(eventually([&] { return server.fetchesHeld() == kPartitions; }));
    server.holdDeliveries(false);
    return node;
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
  // Sessions of one partition, named after `stem`.
  std::vector<std::string> sessionsOfPartition(int partition, size_t n, const std::string& stem) {
    std::vector<std::string> out;
    for (int i = 0; out.size() < n; ++i)
      if (std::string id = stem + std::to_string(i); partitionOf("#team", id, kPartitions) == partition) out.push_back(id);
    return out;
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

// A dead holder's unfinished replies are recorded as stopped by the node that takes its
// partition, each once with the pieces it had: those on disk and those still in the stream. Its
// last publishes may be stored after the takeover; they neither bring a swept reply back nor
// record it a second time.
TEST_F(FakeClusterRecording, ADeadHoldersLatePiecesNeitherReviveNorDoubleTheRepliesSweptAtTakeover) {
  auto s = sessionsOfPartition(0, 2, "late");
  auto a = startApplyingAll("a");
  publishReply(s[0], "agent_1", "p", 0, 5);
  ASSERT_TRUE(eventually([&] { return piecesOnDisk(s[0]) == 5; }));
  a->die();
  publishReply(s[1], "agent_2", "q", 0, 2);  // in the stream, never applied by "a"

  auto b = start("b");
  ASSERT_TRUE(eventually([&] { return texts(s[0]).size() == 1 && texts(s[1]).size() == 1; }));
  // What "a" sent last, stored only now: more pieces of both replies and an ending of one.
  publishReply(s[0], "agent_1", "p", 5, 7, true);
  publishReply(s[1], "agent_2", "q", 2, 4);
  publish(s[0], "after");
  publish(s[1], "after");
  ASSERT_TRUE(eventually([&] { return texts(s[0]).size() >= 2 && texts(s[1]).size() >= 2; }));
  b->stop();  // a reply still open would be recorded as stopped now
  EXPECT_EQ(texts(s[0]), (std::vector<std::string>{reply("p", 0, 5), "after"}));
  EXPECT_EQ(texts(s[1]), (std::vector<std::string>{reply("q", 0, 2), "after"}));
  EXPECT_EQ(piecesOnDisk(s[0]) + piecesOnDisk(s[1]), 0u);
  EXPECT_EQ(server.streamMessages("records"), 0u);
}

// Replies streamed after the takeover are the new holder's own: the sweep of the dead holder's
// replies ends none of them, however late it comes, whether they go to another session or are
// the same agent's next reply in the session it left unfinished.
TEST_F(FakeClusterRecording, TheSweepAfterATakeoverEndsOnlyTheDeadHoldersRepliesNotOnesStreamedAfterIt) {
  auto s = sessionsOfPartition(0, 2, "live");
  auto [s0, s1] = sessionsOfEachPartition();
  auto a = startApplyingAll("a");
  publishReply(s[0], "agent_1", "p", 0, 3);
  ASSERT_TRUE(eventually([&] { return piecesOnDisk(s[0]) == 3; }));
  a->die();
  publishReply(s[0], "agent_1", "p", 3, 4);  // in the stream, never applied by "a"
  publish(s1, "other partition");             // the stream's last message at the takeover

  // The new holder is slow to get what the stream holds: live replies are stored meanwhile.
  server.holdDeliveries(true);
  auto b = start("b");
  ASSERT_TRUE(eventually([&] { return server.fetchesHeld() == kPartitions; }));  // taken over
  publishReply(s[1], "agent_2", "x", 0, 3, true);
  publishReply(s[0], "agent_1", "y", 0, 2, true);
  server.holdDeliveries(false);
  ASSERT_TRUE(eventually([&] { return texts(s[1]).size() >= 1 && texts(s[0]).size() >= 2; }));
  b->stop();
  EXPECT_EQ(texts(s[0]), (std::vector<std::string>{reply("p", 0, 4), reply("y", 0, 2)}));
  EXPECT_EQ(texts(s[1]), (std::vector<std::string>{reply("x", 0, 3)}));
  EXPECT_EQ(texts(s1), (std::vector<std::string>{"other partition"}));
  EXPECT_EQ(piecesOnDisk(s[0]) + piecesOnDisk(s[1]), 0u);
}

// What a holder fetched and died before acknowledging comes again only after its ack wait, once
// messages published later are there too: the next holder records the partition in stream
// order all the same, and a clean stop leaves a reply still streamed open for whoever goes on
// with it, recording it once.
TEST_F(FakeClusterRecording, WhatADeadHolderFetchedIsRecordedInStreamOrderAndAReplyGoesOnAcrossAStop) {
  auto s = sessionsOfPartition(0, 1, "order")[0];
  publish(s, "one");
  publish(s, "two");
  publish(s, "three");
  {  // a holder that fetched the first two and died
    auto dead = server.connect();
    auto consumer = dead->durableConsumer(
        {.stream = "records", .durable = "record-0", .subject = "records.0", .ackWaitMs = 300});
    ASSERT_TRUE(consumer);
    auto fetched = (*consumer)->fetch(2, 1000);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), 2u);
  }
  publish(s, "four");
  auto b = start("b");
  ASSERT_TRUE(eventually([&] { return texts(s).size() == 4; }));
  EXPECT_EQ(texts(s), (std::vector<std::string>{"one", "two", "three", "four"}));
  publishReply(s, "agent_1", "p", 0, 2);
  ASSERT_TRUE(eventually([&] { return piecesOnDisk(s) == 2; }));
  b->stop();
  EXPECT_EQ(texts(s).size(), 4u) << "the open reply was ended at the stop";
  EXPECT_EQ(holderOf(0), "free");

  auto c = start("c");
  publishReply(s, "agent_1", "p", 2, 4, true);
  ASSERT_TRUE(eventually([&] { return texts(s).size() == 5; }));
  EXPECT_EQ(texts(s).back(), reply("p", 0, 4));
  EXPECT_TRUE(eventually([&] { return piecesOnDisk(s) == 0; }));  // removed once the reply's row is in
  c->stop();
}

}  // namespace
}  // namespace halyx::cluster
