#include "secretary/index_writer.hpp"

#include <algorithm>
#include <map>

#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/sqlite.hpp"
#include "platform/wait_hook.hpp"
#include "storage/message_store.hpp"
#include "storage/session_store.hpp"

namespace halyx::secretary {

void IndexWriter::write(std::vector<IndexRow>& rows, const std::optional<storage::AppendJournal::Flush>& flush) {
  const bool shared = flush && flush->batches > 1;
  if (rows.empty() && !shared) return;
  platform::aboutToWait();
  Request mine{&rows, shared ? flush->number : 0};
  std::unique_lock lk(m_);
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
    if (!until || it->second.until < *until) until = it->second.until;
  }
  return until;
}

void IndexWriter::commit(const std::vector<Request*>& requests) {
  const auto started = std::chrono::steady_clock::now();
  // Rows are first written plainly, all in one transaction; a refused row (rare: an id used
  // twice) rolls it back, and the rows are written again each in a savepoint of its own, so that
  // it loses no other. Saving three statements a row is most of the transaction's cost.
  Status committed;
  for (bool eachAlone : {false, true}) {
    bool refused = false;
    committed = messages_.database().transaction([&](sql::Connection& c) -> Status {
      std::map<std::string, int64_t> counted;  // session -> messages added to it
      for (Request* request : requests) {
        for (IndexRow& row : *request->rows) {
          if (eachAlone)
            if (auto st = c.run("SAVEPOINT record", {}, nullptr); !st) return st;
          row.result = messages_.SaveMessageIndex(c, *row.envelope, *row.preview);
          if (!row.result && !eachAlone) {
            refused = true;
            return row.result;
          }
          if (!row.result) {
            if (auto st = c.run("ROLLBACK TO record", {}, nullptr); !st) return st;
          } else if (row.countsInSession && !row.envelope->sessionID.empty()) {
            ++counted[row.envelope->sessionID];
          }
          if (eachAlone)
            if (auto st = c.run("RELEASE record", {}, nullptr); !st) return st;
        }
      }
      // A failed session update is logged and the rows kept.
      if (sessions_) {
        for (const auto& [session, n] : counted) {
          if (sessions_->RecordSessionMessages(c, session, n)) continue;
          // Each part alone, to tell which one failed.
          if (auto st = sessions_->UpdateSessionActivity(c, session); !st)
            Log("Secretary: failed to update session activity: {{e}}", "e", st.error());
          if (auto st = sessions_->IncrementMessageCount(c, session, n); !st)
            Log("Secretary: failed to increment message count: {{e}}", "e", st.error());
        }
      }
      return {};
    });
    if (!refused) break;
  }
  if (!committed)
    for (Request* request : requests)
      for (IndexRow& row : *request->rows) row.result = committed;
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
