// The message index rows of every recording thread, written in as few transactions as they
// allow (group commit): a thread hands over its batch's rows and waits; whichever thread finds
// no transaction running writes everything handed over so far in one, then wakes the others.
// With one writer at a time the same pooled connection, and its page cache, is used again and
// again instead of one going cold per thread.
//
// The batches whose records shared a journal flush reach the index together, a moment apart:
// the rows of a batch from a shared flush wait until the others of that flush have handed over
// theirs (at most kGather, unless told otherwise), so that one transaction writes them all. Most of a transaction's
// cost is per transaction (its pages written to the log, and later checkpointed), not per row.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "protocol/envelope.hpp"
#include "storage/append_journal.hpp"
#include "storage/index.hpp"


namespace halyx::secretary {

using storage::IndexRow;

class IndexWriter {
 public:
  // The longest rows wait for the other batches of their journal flush.
  static constexpr std::chrono::milliseconds kGather{5};
  // Flushes whose batches are still awaited, at most; older ones are forgotten past it.
  static constexpr size_t kFlushesKept = 256;

  IndexWriter(storage::MessageIndex& messages, storage::SessionIndex* sessions,
              std::chrono::milliseconds gather = kGather)
      : messages_(messages), sessions_(sessions), gather_(gather) {}

  // Writes the rows, each in a savepoint of its own so that one refused row (an id used twice,
  // say) loses no other, and returns once they are committed or have failed. `flush` is the
  // journal flush of the batch the rows come from, if it had one: every batch of a flush calls
  // this once, rows or none, for the others not to wait for it.
  void write(std::vector<IndexRow>& rows, const std::optional<storage::AppendJournal::Flush>& flush = std::nullopt);

 private:
  struct Request {
    std::vector<IndexRow>* rows;
    uint64_t flush = 0;  // the shared flush it came from, 0 for none
    bool done = false;
  };
  // The batches of a shared flush not yet handed over.
  struct Awaited {
    size_t missing;
    std::chrono::steady_clock::time_point until;  // waited for no longer
  };
  // Counts a batch of the flush as handed over.
  void arrived(const storage::AppendJournal::Flush& flush);
  // Until when the requests waiting should wait for more of their flushes; none when not.
  std::optional<std::chrono::steady_clock::time_point> gatherUntil() const;
  void commit(const std::vector<Request*>& requests);
  static void countCommit(const std::vector<Request*>& requests, std::chrono::duration<double> took);

  storage::MessageIndex& messages_;
  storage::SessionIndex* sessions_;
  const std::chrono::milliseconds gather_;
  std::mutex m_;
  std::condition_variable done_;
  std::vector<Request*> waiting_;
  bool writing_ = false;
  std::unordered_map<uint64_t, Awaited> awaited_;  // by flush number
};

}  // namespace halyx::secretary
