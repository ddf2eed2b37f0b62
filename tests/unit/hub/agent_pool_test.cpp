// Who serves which session as the members of a pool come and go.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hub/agent_pool.hpp"
#include "hub/participant.hpp"

namespace halyx {
namespace {

struct Members {
  std::vector<std::unique_ptr<Participant>> all;
  const Participant* make() {
    all.push_back(std::make_unique<Participant>("agent_pooled", ParticipantKind::Agent));
    return all.back().get();
  }
};

std::string session(int i) { return "s" + std::to_string(i); }

TEST(AgentPool, SessionsSplitEvenlyAndStayWithTheirMember) {
  Members m;
  AgentPool pool;
  const Participant* a = m.make();
  const Participant* b = m.make();
  const Participant* c = m.make();
  for (const auto* p : {a, b, c}) pool.join(p);
  std::map<std::string, const Participant*> first;
  for (int i = 0; i < 300; ++i) first[session(i)] = pool.memberFor(session(i));
  for (const auto* p : {a, b, c}) EXPECT_EQ(pool.sessionsOf(p), 100u);
  // Asked again, in another order: the same member each time.
  for (int i = 299; i >= 0; --i) EXPECT_EQ(pool.memberFor(session(i)), first[session(i)]) << i;
}

TEST(AgentPool, ScenariosOfMembersJoiningAndLeaving) {
  struct Step {
    const char* what;
    std::function<void(AgentPool&, std::vector<const Participant*>&, Members&)> run;
  };
  Members m;
  AgentPool pool;
  std::vector<const Participant*> live;
  std::map<std::string, const Participant*> servedBy;
  auto ask = [&](int from, int to) {
    for (int i = from; i < to; ++i) servedBy[session(i)] = pool.memberFor(session(i));
  };

  // An empty pool serves nobody.
  EXPECT_EQ(pool.memberFor("s0"), nullptr);

  // Two members take sessions 0..99 half each.
  live = {m.make(), m.make()};
  for (const auto* p : live) pool.join(p);
  ask(0, 100);
  EXPECT_EQ(pool.sessionsOf(live[0]), 50u);
  EXPECT_EQ(pool.sessionsOf(live[1]), 50u);

  // A third joins: the existing sessions stay where they are; it takes new ones.
  auto before = servedBy;
  const Participant* third = m.make();
  pool.join(third);
  ask(0, 100);
  EXPECT_EQ(servedBy, before);
  ask(100, 160);
  for (int i = 100; i < 160; ++i) EXPECT_NE(servedBy[session(i)], nullptr);
  EXPECT_GT(pool.sessionsOf(third), 0u);

  // The first leaves: each of its sessions goes to one of the others with its next message;
  // no other session moves.
  const Participant* gone = live[0];
  before = servedBy;
  pool.leave(gone);
  ask(0, 160);
  for (int i = 0; i < 160; ++i) {
    if (before[session(i)] == gone)
      EXPECT_NE(servedBy[session(i)], gone) << i;
    else
      EXPECT_EQ(servedBy[session(i)], before[session(i)]) << i;
  }
  EXPECT_EQ(pool.members(), 2u);

  // The last ones leave: nobody serves anything.
  pool.leave(live[1]);
  pool.leave(third);
  EXPECT_EQ(pool.memberFor("s1"), nullptr);
}

TEST(AgentPool, RemembersABoundedNumberOfSessions) {
  Members m;
  AgentPool pool(10);
  const Participant* a = m.make();
  const Participant* b = m.make();
  pool.join(a);
  pool.join(b);
  for (int i = 0; i < 1000; ++i) ASSERT_NE(pool.memberFor(session(i)), nullptr);
  EXPECT_EQ(pool.sessionsOf(a) + pool.sessionsOf(b), 10u);
}

TEST(AgentPool, OnlyTheServingMemberGetsASessionsMessages) {
  Members m;
  auto pool = std::make_shared<AgentPool>();
  Participant a("agent_k", ParticipantKind::Agent), b("agent_k", ParticipantKind::Agent);
  Participant alone("agent_other", ParticipantKind::Agent), human("user_1", ParticipantKind::Human);
  a.pool = b.pool = pool;
  pool->join(&a);
  pool->join(&b);
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(servesSession(a, session(i)), servesSession(b, session(i))) << i;
    EXPECT_TRUE(servesSession(alone, session(i)));
    EXPECT_TRUE(servesSession(human, session(i)));
  }
  // What belongs to no session (membership events) reaches every member.
  EXPECT_TRUE(servesSession(a, ""));
  EXPECT_TRUE(servesSession(b, ""));
}

// A pool spanning nodes, against a record kept by the test: what the record says decides, the
// messages of a session wait in order for it, and a member that leaves has its sessions settled
// again.
class SharedPoolTest : public ::testing::Test {
 protected:
  struct Records : SharedPools {
    const std::string& node() const override { return name; }
    std::optional<std::string> recorded(const std::string&, const std::string& session) override {
      auto it = known.find(session);
      return it == known.end() ? std::nullopt : std::optional(it->second);
    }
    bool liveElsewhere(const std::string&, const std::string& member) const override { return remoteLive.contains(member); }
    void settle(const std::string&, const std::string& session, std::vector<std::string> local, Settled done) override {
      asked.push_back({session, std::move(local), std::move(done)});
    }
    // Answers the oldest question: the record names `member` (none: unreachable).
    void answer(std::optional<std::string> member) {
      auto q = std::move(asked.front());
      asked.erase(asked.begin());
      if (member) known[q.session] = *member;
      q.done(member);
    }
    struct Question {
      std::string session;
      std::vector<std::string> local;
      Settled done;
    };
    std::string name = "n1";
    std::map<std::string, std::string> known;
    std::set<std::string> remoteLive;
    std::vector<Question> asked;
  };

  void SetUp() override {
    pool = std::make_shared<AgentPool>("agent_k", records, [this](const Participant& p, const SharedText& t) {
      got.push_back(std::to_string(&p == &a ? 0 : 1) + ":" + *t);
    });
    a.pool = b.pool = pool;
    pool->join(&a);
    pool->join(&b);
  }
  // One delivery of the text in the session, as the hub asks about each member of the channel;
  // which members got it at once.
  std::string deliver(const std::string& session, const std::string& text) {
    auto t = std::make_shared<const std::string>(text);
    std::string now;
    for (const Participant* p : {&a, &b})
      if (servesSession(*p, session, t)) now += std::to_string(p == &a ? 0 : 1);
    return now;
  }

  Records records;
  std::shared_ptr<AgentPool> pool;
  Participant a{"agent_k", ParticipantKind::Agent}, b{"agent_k", ParticipantKind::Agent};
  std::vector<std::string> got;  // handed over after waiting: "<member>:<text>"
};

TEST_F(SharedPoolTest, MessagesWaitInOrderForTheRecordThenGoToTheMemberItNames) {
  EXPECT_EQ(pool->nameOf(&a), "n1/1");
  EXPECT_EQ(pool->nameOf(&b), "n1/2");
  // Two messages before the record is read: one question, both kept once, in order.
  EXPECT_EQ(deliver("s1", "one"), "");
  EXPECT_EQ(deliver("s1", "two"), "");
  ASSERT_EQ(records.asked.size(), 1u);
  EXPECT_EQ(records.asked[0].local, (std::vector<std::string>{"n1/1", "n1/2"}));
  records.answer("n1/2");
  EXPECT_EQ(got, (std::vector<std::string>{"1:one", "1:two"}));
  // Known now: straight to its member, no question.
  EXPECT_EQ(deliver("s1", "three"), "1");
  EXPECT_TRUE(records.asked.empty());

  // The record arrives while the delivery is still asking about the members: the member it was
  // handed to is not given it again.
  auto t = std::make_shared<const std::string>("race");
  EXPECT_FALSE(servesSession(a, "r", t));
  records.answer("n1/2");
  EXPECT_FALSE(servesSession(b, "r", t));
  EXPECT_EQ(got.back(), "1:race");
  EXPECT_EQ(deliver("r", "next"), "1");

  struct Case {
    const char* what;
    std::optional<std::string> record;  // the answer to the question
    bool remoteLive;
    const char* handedOver;  // to whom the waiting message went, "" nobody here
    const char* next;        // who gets the session's next message at once
  } cases[] = {
      {"another node's member", "n2/1", true, "", ""},
      {"this node's first", "n1/1", false, "0", "0"},
      {"unreachable: a member here serves", std::nullopt, false, "?", "ask"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string session = "c" + std::to_string(i++);
    got.clear();
    if (c.remoteLive) records.remoteLive.insert(*c.record);
    EXPECT_EQ(deliver(session, "q"), "") << c.what;
    ASSERT_EQ(records.asked.size(), 1u) << c.what;
    records.answer(c.record);
    if (std::string(c.handedOver) == "?") {
      EXPECT_EQ(got.size(), 1u) << c.what;
    } else {
      EXPECT_EQ(got, std::string(c.handedOver).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{std::string(c.handedOver) + ":q"})
          << c.what;
    }
    if (std::string(c.next) == "ask") {
      EXPECT_EQ(deliver(session, "again"), "") << c.what;
      EXPECT_EQ(records.asked.size(), 1u) << c.what << ": without a record the next message asks again";
      records.answer("n1/1");
    } else {
      EXPECT_EQ(deliver(session, "again"), c.next) << c.what;
      EXPECT_TRUE(records.asked.empty()) << c.what;
    }
  }

  // Another node's member that is gone, or this node's that left: the next message asks again.
  records.remoteLive.clear();
  EXPECT_EQ(deliver("c0", "after"), "");
  pool->leave(&b);
  EXPECT_EQ(deliver("s1", "after"), "");
  ASSERT_EQ(records.asked.size(), 2u);
  EXPECT_EQ(records.asked[1].local, (std::vector<std::string>{"n1/1"}));
  got.clear();
  records.answer("n1/1");
  records.answer("n1/1");
  EXPECT_EQ(got, (std::vector<std::string>{"0:after", "0:after"}));
  // What belongs to no session reaches every member at once.
  EXPECT_EQ(deliver("", "joined"), "01");
}

}  // namespace
}  // namespace halyx
