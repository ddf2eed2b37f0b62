/*
 * Group commit: each caller queues a pointer to its rows, and one of them becomes the writer,
 * takes the whole queue, releases the mutex for the transaction and then marks the requests done.
 * The queue, the writing flag and the table of awaited flushes are shared under that mutex. One
 * condition variable signals both finished commits and completed flushes, so a waiter looks at
 * everything again after each wakeup.
 */
#include "secretary/index_writer.hpp"

#include <algorithm>

#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/wait_hook.hpp"
#include "storage/index.hpp"

namespace halyx::secretary {

void IndexWriter::write(std::vector<IndexRow>& rows, const std::optional<storage::AppendJournal::Flush>& flush) {
  const bool shared = flush && flush->batches > 1;
  if (rows.empty() && !shared) return;
  platform::aboutToWait();
  Request mine{&rows, shared ? flush->number : 0};
  std::unique_lock lk(m_);
  // Counted even for a batch without rows, or the others of its flush would wait out their
  // deadline.
  if (shared) arrived(*flush);
  if (rows.empty()) return;
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (writing_) {
      done_.wait(lk);
      continue;
    }
    if (auto until = gatherUntil()) {
      done_.wait_until(lk, *until);
      continue;
    }
    writing_ = true;
    // The requests lie on the stacks of callers that stay in this loop until done is set, so the
    // pointers hold while the mutex is released.
    std::vector<Request*> taken;
    taken.swap(waiting_);
    lk.unlock();
    commit(taken);
    lk.lock();
    for (Request* r : taken) r->done = true;
    writing_ = false;
    done_.notify_all();
  }
}

void IndexWriter::arrived(const storage::AppendJournal::Flush& flush) {
  // The first batch to arrive sets the count and the deadline, later ones only count down: for 3
  // batches, missing goes 2, 1, 0.
  auto [it, added] = awaited_.try_emplace(flush.number, Awaited{flush.batches, std::chrono::steady_clock::now() + gather_});
  const bool complete = --it->second.missing == 0;
  if (complete) awaited_.erase(it);
  // A batch that never comes (its thread stopped) leaves its flush here; the oldest go first.
  while (awaited_.size() > kFlushesKept)
    awaited_.erase(std::min_element(awaited_.begin(), awaited_.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; }));
  // Only the last of a flush can end a wait for it: a wakeup for each would cost more.
  if (complete) done_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> IndexWriter::gatherUntil() const {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> until;
  for (const Request* r : waiting_) {
    if (r->flush == 0) continue;
    auto it = awaited_.find(r->flush);
    if (it == awaited_.end() || it->second.until <= now) continue;
    // With deadlines 3 ms and 5 ms away the caller waits 3 ms, asks again and then waits for the
    // second.
    if (!until || it->second.until < *until) until = it->second.until;
  }
  return until;
}

void IndexWriter::commit(const std::vector<Request*>& requests) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::vector<IndexRow>*> batches;
  batches.reserve(requests.size());
  for (Request* request : requests) batches.push_back(request->rows);
  messages_.WriteRecorded(batches, sessions_);
  countCommit(requests, std::chrono::steady_clock::now() - started);
}

void IndexWriter::countCommit(const std::vector<Request*>& requests, std::chrono::duration<double> took) {
  uint64_t rows = 0, written = 0;
  for (const Request* request : requests)
    for (const IndexRow& row : *request->rows) {
      ++rows;
      if (row.result) ++written;
    }
  metrics::RecordingSeries& m = metrics::recording();
  m.recordsWritten.add(written);
  m.commitSeconds.observe(took.count());
  m.transactionRows.observe(static_cast<double>(rows));
}

}  // namespace halyx::secretary
