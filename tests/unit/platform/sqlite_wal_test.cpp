// The write-ahead log stays bounded while readers never stop: writes under steady reading used to
// grow the -wal file without end, because a checkpoint that cannot start the log over leaves it
// as large as it got.
#include "platform/sqlite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/process.hpp"

namespace halyx {
namespace {

namespace fs = std::filesystem;

TEST(SqliteWal, StaysBoundedUnderSteadyReadsAndWrites) {
  testing::TempDir dir;
  std::string path = (dir.path() / "t.db").string();
  sql::PoolLimits limits;
  limits.walCheckpointPages = 64;  // 256 KiB of 4 KiB pages
  auto db = sql::Database::open(path, limits);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->query("PRAGMA journal_mode=WAL", {}, nullptr));
  ASSERT_TRUE((*db)->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop)
        (void)(*db)->query("SELECT COUNT(*), MAX(LENGTH(body)) FROM t", {}, [](const sql::Row&) { return Status{}; });
    });
  std::string body(2000, 'x');
  uintmax_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE((*db)->exec("INSERT INTO t (body) VALUES (?)", {std::string_view(body)}));
    std::error_code ec;
    largest = std::max(largest, fs::file_size(path + "-wal", ec));
  }
  stop = true;
  for (auto& t : readers) t.join();
  // 6 MB were written; the log never held much more than the checkpoint size.
  EXPECT_LT(largest, 2u << 20) << "largest -wal: " << largest;
}

}  // namespace
}  // namespace halyx
