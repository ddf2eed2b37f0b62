#include "secretary/index_writer.hpp"

#include <map>

#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/sqlite.hpp"
#include "platform/wait_hook.hpp"
#include "storage/message_store.hpp"
#include "storage/session_store.hpp"

namespace halyx::secretary {

void IndexWriter::write(std::vector<IndexRow>& rows) {
  if (rows.empty()) return;
  platform::aboutToWait();
  Request mine{&rows};
  std::unique_lock lk(m_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (writing_) {
      done_.wait(lk);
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

void IndexWriter::commit(const std::vector<Request*>& requests) {
  const auto started = std::chrono::steady_clock::now();
  auto committed = messages_.database().transaction([&](sql::Connection& c) -> Status {
    std::map<std::string, int64_t> counted;  // session -> messages added to it
    for (Request* request : requests) {
      for (IndexRow& row : *request->rows) {
        if (auto st = c.run("SAVEPOINT record", {}, nullptr); !st) return st;
        row.result = messages_.SaveMessageIndex(c, *row.envelope, *row.preview);
        if (!row.result) {
          if (auto st = c.run("ROLLBACK TO record", {}, nullptr); !st) return st;
        } else if (row.countsInSession && !row.envelope->sessionID.empty()) {
          ++counted[row.envelope->sessionID];
        }
        if (auto st = c.run("RELEASE record", {}, nullptr); !st) return st;
      }
    }
    // A failed session update is logged and the rows kept.
    if (sessions_) {
      for (const auto& [session, n] : counted) {
        if (auto st = sessions_->UpdateSessionActivity(c, session); !st)
          Log("Secretary: failed to update session activity: {{e}}", "e", st.error());
        if (auto st = sessions_->IncrementMessageCount(c, session, n); !st)
          Log("Secretary: failed to increment message count: {{e}}", "e", st.error());
      }
    }
    return {};
  });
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
