#include "secretary/recording_lane.hpp"

#include "core/format.hpp"
#include "foundation/logger/log.hpp"
#include "platform/sqlite.hpp"
#include "storage/message_store.hpp"
#include "storage/session_store.hpp"

namespace halyx::secretary {

using Kind = PendingRecord::Kind;

RecordingLane::RecordingLane(storage::FileStore& files, storage::MessageStore& messages,
                             storage::SessionStore* sessions)
    : files_(files), messages_(messages), sessions_(sessions), writer_(files), pieces_(files) {}

void RecordingLane::add(PendingRecord record) {
  if (record.removeFragments) removing_.insert(record.partsDir);
  records_.push_back(std::move(record));
}

std::vector<DueCompression> RecordingLane::commit() {
  pieces_.flush();
  auto outcomes = writer_.commit();
  std::vector<PendingRecord*> rows;
  for (auto& r : records_) {
    const auto& outcome = outcomes[r.sessionPath];
    const std::string& sid = r.envelope.sessionID;
    if (r.kind == Kind::Message) {
      if (!outcome.status)
        Log("Secretary: failed to save message {{id}}: {{e}}", "id", r.envelope.id, "e",
            errorf("failed to save to file: %w", outcome.status.error()));
      else
        rows.push_back(&r);
      continue;
    }
    if (outcome.missing) Log("Secretary: session file not found, creating new one: {{e}}", "e", *outcome.missing);
    if (!outcome.status) {
      Log("Secretary: failed to save assembled message: {{e}}", "e", outcome.status.error());
      continue;  // the pieces stay on disk
    }
    if (r.removeFragments)
      if (auto st = files_.DeleteStreamingFragments(r.envelope.channel, sid); !st)
        Log("Secretary: failed to delete fragments: {{e}}", "e", st.error());
    if (r.kind == Kind::StoppedReply)
      Log("Secretary: cleaned up fragments for session {{sid}} due to stop_stream, fragments={{n}}", "sid", sid, "n",
          r.fragments);
    else
      rows.push_back(&r);
  }
  index(rows);
  records_.clear();
  removing_.clear();
  std::vector<DueCompression> due;
  due.swap(compressions_);
  return due;
}

// One transaction for the batch; each message in a savepoint of its own, so one refused row
// (an id used twice, say) loses no other.
void RecordingLane::index(const std::vector<PendingRecord*>& rows) {
  if (rows.empty()) return;
  std::vector<Status> results(rows.size());
  auto committed = messages_.database().transaction([&](sql::Connection& c) -> Status {
    for (size_t i = 0; i < rows.size(); ++i) {
      const PendingRecord& r = *rows[i];
      if (auto st = c.run("SAVEPOINT record", {}, nullptr); !st) return st;
      results[i] = messages_.SaveMessageIndex(c, r.envelope, r.preview);
      if (!results[i]) {
        if (auto st = c.run("ROLLBACK TO record", {}, nullptr); !st) return st;
      } else if (r.kind == Kind::Message && !r.envelope.sessionID.empty() && sessions_) {
        // A failed session update is logged and the row kept.
        if (auto st = sessions_->UpdateSessionActivity(c, r.envelope.sessionID); !st)
          Log("Secretary: failed to update session activity: {{e}}", "e", st.error());
        if (auto st = sessions_->IncrementMessageCount(c, r.envelope.sessionID); !st)
          Log("Secretary: failed to increment message count: {{e}}", "e", st.error());
      }
      if (auto st = c.run("RELEASE record", {}, nullptr); !st) return st;
    }
    return {};
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    const PendingRecord& r = *rows[i];
    Status st = committed ? results[i] : committed;
    if (r.kind == Kind::Message) {
      if (!st)
        Log("Secretary: failed to save message {{id}}: {{e}}", "id", r.envelope.id, "e",
            errorf("failed to save index: %w", st.error()));
    } else if (!st) {
      Log("Secretary: failed to save assembled message index: {{e}}", "e", st.error());
    } else {
      Log("Secretary: assembled and saved complete message for session {{sid}}, fragments={{n}}, length={{l}}",
          "sid", r.envelope.sessionID, "n", r.fragments, "l", r.length);
    }
  }
}

}  // namespace halyx::secretary
