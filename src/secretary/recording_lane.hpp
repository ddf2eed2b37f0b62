// What one recording thread gathers between commits. The thread records a batch of envelopes
// (everything queued on it, up to a bound) into the lane, then commits it: the pieces of replies
// still open written to their fragment files, each touched session file written once and made
// durable, the fragments of the replies joined into them removed, and every index row, session
// activity and count in one database transaction (shared with the other threads' batches). A committed batch leaves exactly what recording
// its envelopes one at a time would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "protocol/envelope.hpp"
#include "secretary/compressor.hpp"
#include "secretary/index_writer.hpp"
#include "secretary/open_runs.hpp"
#include "secretary/session_sizes.hpp"
#include "secretary/stream_pieces.hpp"
#include "secretary/swept_runs.hpp"
#include "storage/session_contents.hpp"

namespace halyx::secretary {

// A message on its way to its session file and the index.
struct PendingRecord {
  enum class Kind {
    Message,       // an ordinary message: file, index row, session activity and count
    Reply,         // a streamed reply joined at "finished": file, index row, fragments removed
    StoppedReply,  // a reply joined at "stop_stream": file, fragments removed
  };
  Kind kind = Kind::Message;
  protocol::EnvelopeMessage envelope;  // what the index row is made of (see indexedPart)
  std::string preview;
  std::string sessionPath;  // the session file, the key of its outcome
  std::string partsDir;     // replies: their fragments' directory
  bool removeFragments = false;  // replies: fragment files are on disk, to remove once the file is durable
  storage::Fragments unwritten;  // replies: pieces held in memory only, written should the file fail
  int64_t fragments = 0;    // replies: how many pieces were joined
  size_t length = 0;        // replies: the joined text's bytes
};

// The members of an envelope its index row and its session's outcome are made of: all but the
// recipients and the payload, whose copy (and freeing) would be most of a record's cost.
protocol::EnvelopeMessage indexedPart(const protocol::EnvelopeMessage& e);

// A compression due once the batch that reached its threshold is committed.
struct DueCompression {
  std::string channel, sessionID;
  Config config;
};

class RecordingLane {
 public:
  // Messages are appended through one appender of `contents`; `sizes`, when given, is told the
  // size of every session the lane writes.
  RecordingLane(storage::FileStore& files, storage::SessionContents& contents, IndexWriter& index,
                SessionSizes* sizes = nullptr);

  storage::SessionAppender& writer() { return *writer_; }
  StreamPieces& pieces() { return pieces_; }
  OpenRuns& runs() { return runs_; }
  SweptRuns& swept() { return swept_; }
  void add(PendingRecord record);
  // Whether the batch records the envelope of that id.
  bool records(const std::string& envelopeID) const {
    return std::any_of(records_.begin(), records_.end(), [&](const PendingRecord& r) { return r.envelope.id == envelopeID; });
  }
  void compressAfterCommit(DueCompression c) { compressions_.push_back(std::move(c)); }
  // Calls `recorded` once the batch is committed.
  void afterCommit(std::function<void()> recorded) { recorded_.push_back(std::move(recorded)); }
  // Whether a reply joined in this batch will remove `partsDir` at commit: a piece or ending for
  // it must wait for that commit, as it would come after the removal one at a time.
  bool removesAtCommit(const std::string& partsDir) const { return removing_.contains(partsDir); }

  struct Committed {
    std::vector<DueCompression> compressions;  // now due
    std::vector<std::function<void()>> recorded;  // to call now
  };
  // Writes the batch.
  Committed commit();

 private:
  void index(const std::vector<PendingRecord*>& records);
  // Writes the pieces of a reply whose join failed that were held in memory only, so they wait on
  // disk like the others.
  void keepPieces(const PendingRecord& r);

  storage::FileStore& files_;
  IndexWriter& index_;
  std::unique_ptr<storage::SessionAppender> writer_;
  StreamPieces pieces_;
  OpenRuns runs_;
  SweptRuns swept_;
  SessionSizes* sizes_;
  std::vector<PendingRecord> records_;
  std::unordered_set<std::string> removing_;
  std::vector<DueCompression> compressions_;
  std::vector<std::function<void()>> recorded_;
};

}  // namespace halyx::secretary
