#include "hub/participant_limits.hpp"

#include <gtest/gtest.h>

namespace halyx {
namespace {

// How many chat messages in a row pass in one window.
int64_t passing(ParticipantBudget& b, int64_t tries) {
  int64_t passed = 0;
  for (int64_t i = 0; i < tries; ++i)
    if (b.countChat("#ops", 1'000'000) == 0) ++passed;
  return passed;
}

TEST(ParticipantLimits, AnAgentKeysRateSetsItsChatWindow) {
  struct Case {
    bool agent;
    int64_t rate;
    int64_t passes;
  } cases[] = {
      {true, 0, kAgentMessagesPerWindow},  // no rate of its own: the agents' default
      {true, 3, 3},
      {true, 5000, 5000},  // a key may be given more than the default, too
      {false, 0, kHumanMessagesPerWindow},
  };
  for (const auto& c : cases) {
    ParticipantLimits limits({});
    auto slot = limits.acquire("p", c.agent, c.rate);
    ASSERT_TRUE(slot);
    EXPECT_EQ(passing(*slot.operator->(), c.passes + 5), c.passes) << c.rate;
  }
  // The connections of one key share one window; the latest connection's rate applies to it.
  ParticipantLimits limits({});
  auto first = limits.acquire("agent_x", true, 2);
  auto second = limits.acquire("agent_x", true, 4);
  EXPECT_EQ(first.operator->(), second.operator->());
  EXPECT_EQ(passing(*first.operator->(), 10), 4);
}

}  // namespace
}  // namespace halyx
