// Who serves which session as the members of a pool come and go.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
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

}  // namespace
}  // namespace halyx
