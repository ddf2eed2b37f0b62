// The watch decides from fake sources: it cuts off only when both are gone for its whole time,
// tells each change once, and a PostgreSQL call that hangs counts as PostgreSQL gone.
#include "app/cut_off_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/process.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

struct Fakes {
  std::atomic<bool> nats{true};
  std::atomic<bool> pg{true};
  std::atomic<bool> pgHangs{false};
  std::mutex m;
  std::vector<bool> changes;
  std::vector<bool> seen() {
    std::lock_guard lk(m);
    return changes;
  }
  CutOffSources sources(std::chrono::milliseconds after) {
    return {.natsConnected = [this] { return nats.load(); },
            .pgAnswers =
                [this] {
                  while (pgHangs) std::this_thread::sleep_for(10ms);
                  return pg.load();
                },
            .onChange =
                [this](bool cut) {
                  std::lock_guard lk(m);
                  changes.push_back(cut);
                },
            .after = after};
  }
};

TEST(CutOffWatch, CutsOffOnlyWhenBothAreGoneAndTellsEachChangeOnce) {
  Fakes f;
  CutOffWatch watch(f.sources(1s));
  // Either one gone alone changes nothing, for longer than the watch's time.
  f.nats = false;
  EXPECT_FALSE(waitUntil([&] { return !f.seen().empty(); }, 2s));
  f.nats = true;
  f.pg = false;
  EXPECT_FALSE(waitUntil([&] { return !f.seen().empty(); }, 2s));
  // Both gone: one cut-off, however long it lasts.
  auto since = std::chrono::steady_clock::now();
  f.nats = false;
  ASSERT_TRUE(waitUntil([&] { return watch.cutOff(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 1s);
  EXPECT_FALSE(waitUntil([&] { return f.seen().size() > 1; }, 1500ms));
  // Either back ends it, once.
  f.nats = true;
  ASSERT_TRUE(waitUntil([&] { return !watch.cutOff(); }, 5s));
  EXPECT_FALSE(waitUntil([&] { return f.seen().size() > 2; }, 1500ms));
  EXPECT_EQ(f.seen(), (std::vector<bool>{true, false}));
}

TEST(CutOffWatch, PostgresCallThatHangsCountsAsGone) {
  Fakes f;
  f.nats = false;
  CutOffWatch watch(f.sources(500ms));
  f.pgHangs = true;
  ASSERT_TRUE(waitUntil([&] { return watch.cutOff(); }, 5s));
  f.pgHangs = false;  // answers again
  ASSERT_TRUE(waitUntil([&] { return !watch.cutOff(); }, 5s));
  EXPECT_EQ(f.seen(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace halyx
