/*
 * Turns the records gathered in one batch into session files, index rows and fragment removals.
 * Records are only collected by add; commit writes the files, splits the records by the outcome of
 * their session file, writes the index rows and only then removes the fragments. A failure is
 * logged for its own record and does not stop the rest of the batch. The lane is empty again
 * afterwards, so it can be committed in the middle of a batch as well as at its end.
 */
#include "secretary/recording_lane.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "foundation/logger/log.hpp"

namespace halyx::secretary {

using Kind = PendingRecord::Kind;

// The payload stays empty in the copy, so whatever a later step needs of the text, such as the
// preview, must be taken before the record is added.
protocol::EnvelopeMessage indexedPart(const protocol::EnvelopeMessage& e) {
  return {.id = e.id, .channel = e.channel, .sessionID = e.sessionID, .from = e.from, .unixMillis = e.unixMillis};
}

RecordingLane::RecordingLane(storage::FileStore& files, IndexWriter& index, SessionSizes* sizes)
    : files_(files), index_(index), writer_(files), pieces_(files), sizes_(sizes) {}

void RecordingLane::add(PendingRecord record) {
  // Marked at once, not at the commit, so that later pieces in this batch already see the coming
  // removal; read before the record is moved away below.
  if (record.removeFragments) removing_.insert(record.partsDir);
  records_.push_back(std::move(record));
}

RecordingLane::Committed RecordingLane::commit() {
  pieces_.flush();
  auto outcomes = writer_.commit();
  // Told before anyone waiting on these messages hears they are recorded.
  if (sizes_)
    for (const auto& r : records_)
      if (const auto& outcome = outcomes[r.sessionPath]; outcome.bytes >= 0)
        sizes_->written(r.envelope.channel, r.envelope.sessionID, outcome.bytes);
  // Both lists point into records_, which must not grow or be cleared while they are in use. With
  // one message, one finished and one stopped reply, all written, rows holds two records and
  // joined holds two.
  std::vector<PendingRecord*> rows, joined;
  for (auto& r : records_) {
    // The outcome belongs to the file, so records of one session in the batch succeed or fail
    // together.
    const auto& outcome = outcomes[r.sessionPath];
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
      keepPieces(r);  // for the next "finished" or "stop_stream"
      continue;
    }
    joined.push_back(&r);
    if (r.kind != Kind::StoppedReply) rows.push_back(&r);
  }
  index(rows);
  // The pieces of a joined reply go once its index row is there too: a reply delivered again
  // after a crash in between finds either its pieces or its row, never neither.
  for (const PendingRecord* r : joined) {
    if (r->removeFragments)
      if (auto st = files_.deleteFragmentsIn(r->partsDir, r->envelope.sessionID); !st)
        Log("Secretary: failed to delete fragments: {{e}}", "e", st.error());
    if (r->kind == Kind::StoppedReply)
      Log("Secretary: cleaned up fragments for session {{sid}} due to stop_stream, fragments={{n}}", "sid",
          r->envelope.sessionID, "n", r->fragments);
  }
  // Cleared only here, once the index rows and the removals no longer need the records.
  records_.clear();
  removing_.clear();
  // A session that reached its threshold twice in one batch is compressed once: both would read
  // the same file.
  Committed done;
  for (auto& c : compressions_)
    if (std::none_of(done.compressions.begin(), done.compressions.end(),
                     [&](const auto& d) { return d.channel == c.channel && d.sessionID == c.sessionID; }))
      done.compressions.push_back(std::move(c));
  compressions_.clear();
  done.recorded.swap(recorded_);
  return done;
}

void RecordingLane::keepPieces(const PendingRecord& r) {
  // Pieces that already have files need nothing: a failed record never reaches the removal step.
  for (const auto& [index, text] : r.unwritten) saveFragment(files_, r.partsDir, r.envelope.sessionID, index, text);
}

// The rows borrow each record's envelope and preview, so the records must outlive the write.
void RecordingLane::index(const std::vector<PendingRecord*>& records) {
  std::vector<IndexRow> rows;
  rows.reserve(records.size());
  for (const PendingRecord* r : records) rows.push_back({&r->envelope, &r->preview, r->kind == Kind::Message, {}});
  index_.write(rows, writer_.lastFlush());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows and records share their positions, so result i is that of record i.
    const PendingRecord& r = *records[i];
    const Status& st = rows[i].result;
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
