#include "secretary/ordered_workers.hpp"

#include <gtest/gtest.h>

#include <future>

namespace halyx::secretary {
namespace {

using Clock = std::chrono::steady_clock;

TEST(OrderedWorkers, OldestPendingIsThePostTimeOfTheOldestTaskNotFinished) {
  OrderedWorkers workers(2, 100);
  EXPECT_EQ(workers.oldestPending(), std::nullopt);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Clock::time_point before = Clock::now();
  // The first task of key 0 holds its worker; the task behind it waits in the queue.
  ASSERT_TRUE(workers.post(0, [released] { released.wait(); }));
  Clock::time_point between = Clock::now();
  ASSERT_TRUE(workers.post(0, [] {}));
  ASSERT_TRUE(workers.post(1, [] {}));  // the other worker's tasks finish at once
  ASSERT_FALSE(workers.drain(Clock::now() + std::chrono::milliseconds(50)));
  auto oldest = workers.oldestPending();
  ASSERT_TRUE(oldest);
  EXPECT_GE(*oldest, before);  // the running task's, not a later one's
  EXPECT_LE(*oldest, between);
  release.set_value();
  ASSERT_TRUE(workers.drain(Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(workers.oldestPending(), std::nullopt);
}

}  // namespace
}  // namespace halyx::secretary
