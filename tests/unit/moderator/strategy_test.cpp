/*
 * Runs three routing strategies over one table of messages and member lists and checks the
 * targets, delay and action they decide. Two helpers build the members and the envelope, so that a
 * row states just what matters to it. Rows whose message names recipients expect those back as
 * given, repeats included; the others expect targets worked out from the sender, the members or
 * the configured order.
 */
#include "moderator/strategy.hpp"

#include <gtest/gtest.h>

namespace halyx::moderator {
namespace {

using Ids = std::vector<std::string>;

std::vector<storage::MemberInfo> members(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<storage::MemberInfo> out;
  for (auto [id, kind] : list) out.push_back({id, id, kind, {}});
  return out;
}

// The default user name is not empty because an empty one changes the outcome: the converge row
// for a1 with "" expects the agents, not h1 and h2.
protocol::EnvelopeMessage from(std::string sender, std::string username = "name", Ids to = {}) {
  protocol::EnvelopeMessage e;
  e.from = std::move(sender);
  e.fromUsername = std::move(username);
  e.to = std::move(to);
  return e;
}

TEST(Strategies, TargetsForEachCase) {
  DirectStrategy direct;
  SerialPipelineStrategy serial({"a2", "a1"});
  BroadcastConvergenceStrategy converge;
  auto mixed = members({{"h1", "human"}, {"a1", "agent"}, {"h2", "human"}, {"a2", "agent"}});
  struct Case {
    const Strategy* strategy;
    protocol::EnvelopeMessage msg;
    std::vector<storage::MemberInfo> members;
    Ids targets;
    int64_t delay;
  } cases[] = {
      {&direct, from("a1", "n", {"x", "y", "x"}), mixed, {"x", "y", "x"}, 0},
      {&serial, from("a1", "n", {"x", "y"}), mixed, {"x", "y"}, 0},
      {&converge, from("a1", "n", {"x"}), mixed, {"x"}, 0},
      {&direct, from("a1"), members({{"h1", "human"}, {"a1", "agent"}, {"a2", "agent"}}), {"h1", "a2"}, 0},
      {&direct, from("a1"), members({{"a1", "agent"}}), {}, 0},
      {&direct, from("a1"), {}, {}, 0},
      {&serial, from("a1"), mixed, {"a2", "a1"}, 1000},
      {&converge, from("a1"), mixed, {"h1", "h2"}, 0},
      {&converge, from("h1"), mixed, {"a1", "a2"}, 0},
      {&converge, from("a1", ""), mixed, {"a1", "a2"}, 0},  // no user name: counts as a human
      {&converge, from("stranger"), mixed, {"a1", "a2"}, 0},
      {&converge, from("h1"), {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto d = c.strategy->Execute(c.msg, c.members);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->targets, c.targets) << c.msg.from;
    EXPECT_EQ(d->delay, c.delay);
    EXPECT_EQ(d->action, "deliver");
  }
  // A serial pipeline with no configured order still succeeds and keeps its delay.
  EXPECT_EQ(SerialPipelineStrategy({}).Execute(from("a1"), mixed)->delay, 1000);
}

}  // namespace
}  // namespace halyx::moderator
