#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/catalog.hpp"
#include "secretary/index_writer.hpp"
#include "../storage/store_fixture.hpp"

namespace halyx::secretary {
namespace {

using namespace std::chrono_literals;
using Flush = storage::AppendJournal::Flush;

class IndexWriterTest : public storage::StoreTest {
 protected:
  // The batches of one journal flush, each handing its rows (perhaps none) over from a thread of
  // its own, one after another; returns how many transactions wrote them.
  uint64_t handOver(IndexWriter& index, const std::vector<size_t>& rowsPerBatch, size_t flushBatches) {
    static int next = 0;
    const uint64_t before = metrics::recording().transactionRows.snapshot().count;
    std::vector<std::vector<protocol::EnvelopeMessage>> envelopes(rowsPerBatch.size());
    std::vector<std::vector<IndexRow>> rows(rowsPerBatch.size());
    const std::string preview = "text";
    for (size_t b = 0; b < rowsPerBatch.size(); ++b) {
      for (size_t i = 0; i < rowsPerBatch[b]; ++i)
        envelopes[b].push_back({.id = "m" + std::to_string(++next), .sessionID = "s1", .from = "user_1", .unixMillis = 1});
      for (const auto& e : envelopes[b]) rows[b].push_back({&e, &preview, true, {}});
    }
    std::vector<std::thread> batches;
    for (size_t b = 0; b < rowsPerBatch.size(); ++b) {
      batches.emplace_back([&, b] { index.write(rows[b], Flush{.number = 7, .batches = flushBatches}); });
      std::this_thread::sleep_for(2ms);  // a moment apart, as they leave the flush
    }
    for (auto& t : batches) t.join();
    for (const auto& batch : rows)
      for (const auto& row : batch) EXPECT_TRUE(row.result) << row.envelope->id;
    return metrics::recording().transactionRows.snapshot().count - before;
  }
};

TEST_F(IndexWriterTest, TheBatchesOfOneJournalFlushShareOneTransaction) {
  struct Case {
    const char* name;
    std::vector<size_t> rowsPerBatch;
    size_t flushBatches;
    std::chrono::milliseconds gather;
    uint64_t transactions;
  };
  const std::vector<Case> cases = {
      {"every batch with rows", {3, 1, 2, 3}, 4, 60s, 1},
      {"a batch of the flush with no rows", {2, 0, 2}, 3, 60s, 1},
      // Never waited for past the bound: its thread may have stopped.
      {"a batch of the flush that never comes", {2}, 3, 50ms, 1},
      {"a flush of one batch", {2}, 1, 60s, 1},
  };
  int64_t written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexWriter index(*messages, sessions.get(), c.gather);
    EXPECT_EQ(handOver(index, c.rowsPerBatch, c.flushBatches), c.transactions);
    for (size_t n : c.rowsPerBatch) written += static_cast<int64_t>(n);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index"), written);
  }
}

}  // namespace
}  // namespace halyx::secretary
