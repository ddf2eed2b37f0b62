#include "secretary/swept_runs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halyx::secretary {
namespace {

using namespace std::chrono_literals;

// Whose later pieces count as a swept reply's: the sender's, or anyone's when the reply was
// swept from a directory; a new reply of a sender is its own again.
TEST(SweptRunsTest, ASweptReplyClaimsItsSendersLaterPiecesUntilTheSenderBeginsAgain) {
  SweptRuns swept;
  auto now = SweptRuns::Clock::now();
  swept.add("#c/s1", "agent_1", now);
  swept.add("#c/s2", "", now);  // from a directory: whose is not known
  struct Case {
    const char* session;
    const char* sender;
    bool claimed;
  } before[] = {{"#c/s1", "agent_1", true}, {"#c/s1", "agent_2", false}, {"#c/s2", "agent_1", true},
                {"#c/s2", "agent_2", true}, {"#c/s3", "agent_1", false}};
  for (const auto& c : before) EXPECT_EQ(swept.contains(c.session, c.sender, now), c.claimed) << c.session << " " << c.sender;

  swept.forget("#c/s1", "agent_1");
  swept.forget("#c/s2", "agent_1");
  EXPECT_FALSE(swept.contains("#c/s1", "agent_1", now));
  EXPECT_FALSE(swept.contains("#c/s2", "agent_1", now));
  EXPECT_TRUE(swept.contains("#c/s2", "agent_2", now));
  // Swept again later (another takeover), the sender's pieces are claimed again.
  swept.add("#c/s2", "", now);
  EXPECT_TRUE(swept.contains("#c/s2", "agent_1", now));
}

TEST(SweptRunsTest, EntriesGoAfterAWhileAndTheOldestGoWhenThereAreTooMany) {
  SweptRuns swept(3, 10s);
  auto t0 = SweptRuns::Clock::now();
  swept.add("#c/old", "agent_1", t0);
  swept.add("#c/a", "agent_1", t0 + 8s);
  EXPECT_TRUE(swept.contains("#c/old", "agent_1", t0 + 9s));
  EXPECT_FALSE(swept.contains("#c/old", "agent_1", t0 + 10s));
  EXPECT_TRUE(swept.contains("#c/a", "agent_1", t0 + 10s));

  // Many sessions swept at once: the table keeps the newest three.
  for (int i = 0; i < 100; ++i) swept.add("#c/n" + std::to_string(i), "agent_1", t0 + 11s);
  for (int i = 0; i < 97; ++i) EXPECT_FALSE(swept.contains("#c/n" + std::to_string(i), "agent_1", t0 + 11s)) << i;
  for (int i = 97; i < 100; ++i) EXPECT_TRUE(swept.contains("#c/n" + std::to_string(i), "agent_1", t0 + 11s)) << i;
  EXPECT_FALSE(swept.contains("#c/a", "agent_1", t0 + 11s));
  // The same session swept over and over stays one entry and lets the others be.
  for (int i = 0; i < 100; ++i) swept.add("#c/n99", "agent_1", t0 + 12s);
  EXPECT_TRUE(swept.contains("#c/n98", "agent_1", t0 + 12s));
  EXPECT_TRUE(swept.contains("#c/n99", "agent_1", t0 + 12s));
}

}  // namespace
}  // namespace halyx::secretary
