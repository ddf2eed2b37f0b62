#include "hub/rate_limit.hpp"

#include <gtest/gtest.h>

namespace halyx {
namespace {

TEST(RateLimit, FixedWindowsCountRefusedMessagesToo) {
  struct Step {
    int64_t at;       // milliseconds
    int64_t expected;  // 0: passes; else the seconds to wait
  };
  // Ten pass, the eleventh is refused with the whole seconds left; the window does not slide.
  std::vector<Step> steps;
  for (int i = 0; i < 10; ++i) steps.push_back({1000 + i * 100, 0});
  steps.push_back({3500, 7});    // ends at 11000: 7.5 s left
  steps.push_back({10'999, 1});  // less than a second left counts as 1
  steps.push_back({11'000, 1});  // the end itself still belongs to the window
  steps.push_back({11'001, 0});  // a new window
  RateLimitState s;
  for (const auto& step : steps) EXPECT_EQ(countChatMessage(s, step.at, kHumanMessagesPerWindow), step.expected) << step.at;
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.resetTime, 21'001);

  RateLimitState agent;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(countChatMessage(agent, 5000, kAgentMessagesPerWindow), 0);
  EXPECT_EQ(countChatMessage(agent, 5000, kAgentMessagesPerWindow), 10);
}

}  // namespace
}  // namespace halyx
