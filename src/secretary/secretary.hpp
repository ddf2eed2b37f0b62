// The secretary records the conversation of every channel whose configuration enables it:
// ordinary messages go to the session file, the message index and the session's counters;
// streamed pieces are kept as fragments until "finished" or "stop_stream" joins them; every
// `compression_threshold` recorded messages, the session's older part is summarised.
//
// Envelopes are recorded in arrival order per session on a fixed set of worker threads, so the
// pieces of a reply are always stored before the message that joins them. Sessions proceed in
// parallel; compressions run on their own threads and never hold up recording. Each worker
// records what has queued up on it as one batch and commits it together (see RecordingLane).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "foundation/llm/message.hpp"
#include "protocol/envelope.hpp"
#include "secretary/compressor.hpp"
#include "secretary/ordered_workers.hpp"
#include "secretary/recorder.hpp"
#include "secretary/open_runs.hpp"
#include "secretary/recording_lane.hpp"
#include "secretary/session_sizes.hpp"

namespace halyx::storage {
class FileStore;
class MessageIndex;
class SessionContents;
class SessionIndex;
}  // namespace halyx::storage

namespace halyx::secretary {

// Bytes of a message's text kept in its index row.
inline constexpr size_t kPreviewBytes = 200;

// What may have been recorded of an envelope before it was handed over. Whoever hands envelopes
// over again decides which applies (in a cluster, the recorder in front of the secretary).
enum class Repeats {
  None,  // handed over once
  // Recorded whole before, if at all (its file and its index row together): a message whose
  // index row exists is left out, and a joined reply whose text ends one near the end of its
  // file is not written again.
  Possible,
  // Perhaps written to its file before without its index row: any message equal to one near the
  // end of its file is not written again either.
  Likely,
  // Pieces an earlier process left on disk: a crash between writing their joined reply and
  // removing them leaves both, so a reply of the same text near the end of its file is theirs.
  Leftover,
};

// How the secretary reaches the agents of a channel.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void NotifyAgents(const protocol::EnvelopeMessage& msg) = 0;
};

// The recording threads at most, unless told otherwise.
inline constexpr size_t kMostWorkers = 8;

struct SecretaryOptions {
  // Recording threads; 0 for one per CPU the process may run on, at most kMostWorkers. More
  // threads than CPUs only add batches: every batch costs its own journal record and waits, and
  // the journal flush and the index transaction serve them one after another anyway.
  size_t workers = 0;
  size_t maxBatch = 256;            // envelopes a worker records and commits together
  // How long a worker gathers envelopes after the first of a batch: a message and the reply that
  // follows it at once are then written together, and the reply's pieces never as fragments.
  std::chrono::milliseconds batchWindow{10};
  // Envelopes waiting to be recorded, all sessions together; a worker's share of it is how many
  // it holds before the senders of its sessions pause.
  size_t queueLimit = 16384;
  size_t compressionThreads = 2;
  // Recording and compression yield the CPU to the threads that serve connections: when the
  // CPU is short, recording falls behind (and its bounded queue slows the hub) instead of
  // every client waiting.
  int niceness = 10;
  std::chrono::milliseconds compressionTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds retryDelay{std::chrono::seconds(5)};
  llm::ClientOptions llm;
  // Told the size of every session file written; may be null.
  SessionSizes* sizes = nullptr;
  // An assembled reply is cut here: its run is recorded as stopped at the bound and the rest of
  // its pieces refused (the hub refuses them first; this holds for any sender of envelopes).
  int64_t replyBytes = 4 << 20;
  // Where sessions are read and appended to; null: the session files of the file store given.
  storage::SessionContents* contents = nullptr;
};

// A compression waiting for another try.
struct RetryTask {
  std::string channelID;
  std::vector<protocol::EnvelopeMessage> messages;
  Config config;
  int attempts = 0;
};

class Secretary : public Recorder {
 public:
  static constexpr size_t kRetryQueueLimit = 100;
  static constexpr int kRetryAttempts = 3;
  static constexpr int64_t kFailureAlertCount = 5;

  // Starts the recording workers, the compression threads and the retry worker.
  Secretary(storage::MessageIndex* msgStore, storage::FileStore& fileStore, storage::SessionIndex* sessStore,
            SecretaryOptions opts = {});
  // Stops every thread; recordings still queued are dropped (Drain first) and compressions
  // under way are cancelled.
  ~Secretary() override;

  void SetMessageRouter(Notifier* notifier);
  // Queues a copy of the envelope behind the earlier ones of its session and returns; false when
  // that queue is now full. Chat in a channel already known not to be recorded is not queued
  // (`recorded` is called at once). `recorded` runs after the commit of the envelope's batch.
  bool OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded = {}) override;
  // The same for an envelope that may have been recorded before (see Repeats).
  bool OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded, Repeats repeats);
  void WhenRoom(const std::string& channel, const std::string& sessionID, std::function<void()> ready) override;
  // Waits until every queued envelope is recorded, or the deadline passes; true when all were.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // For a clean stop: drains, records every reply still being streamed as stopped, and drains
  // that too; true when all was recorded by the deadline.
  bool DrainEndingOpenRuns(std::chrono::steady_clock::time_point deadline);
  // Records the pieces left in parts directories by an earlier process (a crash) as stopped
  // replies of their sessions, and removes what an interrupted removal left, for the sessions
  // `mine` accepts (every one when it is empty). Queued behind what is queued already; returns
  // how many sessions were swept.
  using SessionFilter = std::function<bool(const std::string& channel, const std::string& session)>;
  size_t sweepLeftoverRuns(const SessionFilter& mine);
  // The unfinished replies of one session that a holder of its partition left when it died,
  // named when the partition was taken: the pieces directories on disk then, and the senders
  // whose pieces were in the stream's backlog.
  struct LeftoverRuns {
    std::string channel, session;
    std::vector<std::string> dirs;  // names in the channel's parts directory
    std::set<std::string> senders;
    int64_t writtenMs = 0;  // when their pieces were last written: the stopped replies' time
  };
  // The pieces directories on disk now of the sessions `mine` accepts, by session; removes what
  // an interrupted removal left, as the sweep does.
  std::vector<LeftoverRuns> leftoverRunsOnDisk(const SessionFilter& mine);
  // Records the named runs of the session as stopped replies and nothing else: a reply begun
  // later in the session is not theirs. Queued behind what is queued for the session already;
  // what the dead holder published last and the stream stored only after this is dropped for
  // the replies it ends (see SweptRuns).
  void stopLeftoverRuns(LeftoverRuns runs);
  size_t queued() const { return workers_->pending(); }
  // When the oldest envelope still to be recorded was handed over; nullopt when none waits.
  std::optional<std::chrono::steady_clock::time_point> oldestQueued() const { return workers_->oldestPending(); }
  // Compressions started and not yet ended.
  size_t compressionsPending() const { return compressionsPending_; }

  // Records the envelopes now, on the calling thread, as one batch (one envelope: as the workers
  // would record it alone). Not for use beside queued recording of the same sessions.
  void record(const protocol::EnvelopeMessage& msg) { recordBatch({msg}); }
  void recordBatch(const std::vector<protocol::EnvelopeMessage>& batch);

  // The steps, run on the recording workers.
  void record(const protocol::EnvelopeMessage& msg, RecordingLane& lane, Repeats repeats = Repeats::None);
  Status saveMessage(const protocol::EnvelopeMessage& msg, RecordingLane& lane, Repeats repeats = Repeats::None);
  // Whether a message delivered again is in the index already (its file was written before it),
  // or on its way there in the lane's batch.
  bool alreadyIndexed(const protocol::EnvelopeMessage& msg, const RecordingLane& lane);
  void saveStreamingFragment(const protocol::EnvelopeMessage& msg, std::string_view status, RecordingLane& lane,
                             Repeats repeats = Repeats::None);
  std::optional<Config> getOrCreateConfig(const std::string& channel);
  // Whether the channel is known not to be recorded (its configuration read already); never
  // reads a file, but with `readIfUnknown` has an unknown channel's read on another thread.
  bool knownUnrecorded(const std::string& channel, bool readIfUnknown = false);
  // Ends runs: a "finished" its sender's; a "stop_stream" those of the senders it is addressed
  // to, or, addressed to no one, every run of the session and the pieces no run owns.
  void assembleAndSaveFinishedMessage(const protocol::EnvelopeMessage& ending, RecordingLane& lane,
                                      Repeats repeats = Repeats::None);
  // Commits the lane's batch and starts the compressions it made due.
  void commit(RecordingLane& lane);
  // Logs how far recording is behind: at most once a second while more than a batch waits, and
  // once when that has cleared.
  void reportBacklog();
  void compressSessionHistory(const std::string& channel, const std::string& sessionID, const Config& cfg);
  Compressor* getOrCreateCompressor(const std::string& channel, const Config& cfg);
  void notifyHistoryUpdate(const std::string& channel, const std::string& sessionID, const std::string& summary);
  // Puts a compression on the retry queue; false when the queue is full.
  bool queueRetry(RetryTask task);

 private:
  // The open run the piece belongs to: its sender's, or one started for it (a sender beginning
  // again at index 0 ends its open run as stopped first). Null when none can be (logged).
  OpenRun* runFor(const protocol::EnvelopeMessage& piece, int64_t index, RecordingLane& lane, Repeats repeats);
  // Where a new run of the sender keeps its pieces; pieces left there by a run that no longer
  // exists are recorded as stopped first, unless they are this run's, delivered again.
  Result<std::string> dirForNewRun(const protocol::EnvelopeMessage& piece, RecordingLane& lane, Repeats repeats);
  // A directory of the sender's pieces that no open run owns, for an ending delivered again.
  std::optional<std::string> adoptable(const protocol::EnvelopeMessage& ending, const std::string& sender,
                                       RecordingLane& lane);
  // Pieces directories of the session on disk that no open run owns.
  std::vector<std::string> ownerlessDirs(const protocol::EnvelopeMessage& msg, RecordingLane& lane);
  // Queues work on the recording thread of the session, behind what is queued for it; false when
  // that queue is now full.
  bool post(const std::string& channel, const std::string& sessionID, std::function<void(RecordingLane&)> work);
  // Ends the named leftover runs of a session (see stopLeftoverRuns), on its recording thread.
  void endLeftoverRuns(const protocol::EnvelopeMessage& stop, const LeftoverRuns& runs, RecordingLane& lane);
  // Whether the sender's piece or ending, finding no open run, came late for a reply the sweep
  // after a takeover recorded as stopped (logged); `piece` is its index, nullopt for an ending.
  bool lateForSweptRun(const protocol::EnvelopeMessage& msg, std::optional<int64_t> piece, RecordingLane& lane);
  // Ends the sender's open run (if any), joining its pieces unless it was cut at its bound already.
  bool endRun(const protocol::EnvelopeMessage& ending, const std::string& sender, bool stopped, RecordingLane& lane,
              Repeats repeats);
  // Joins the pieces kept in `dir` into one assistant message of the ending's session.
  void joinRun(const protocol::EnvelopeMessage& ending, const std::string& dir, bool stopped, RecordingLane& lane,
               Repeats repeats);
  // A "finished" with content and no pieces: the content is the reply.
  void recordFinishedContent(const protocol::EnvelopeMessage& ending, RecordingLane& lane, Repeats repeats);
  void runStarted(const std::string& channel, const std::string& session);
  void runEnded(const std::string& channel, const std::string& session);

  void startCompression(const std::string& channel, const std::string& sessionID, const Config& cfg);
  void retryWorker();
  void retry(RetryTask task);

  storage::MessageIndex* msgStore_;
  storage::FileStore& fileStore_;
  storage::SessionIndex* sessStore_;
  std::unique_ptr<storage::SessionContents> ownContents_;  // when the options give none
  storage::SessionContents& contents_;
  SecretaryOptions opts_;
  std::atomic<Notifier*> messageRouter_{nullptr};

  std::mutex mu_;  // guards the maps below
  std::unordered_map<std::string, Config> configs_;  // looked up for every message
  std::unordered_set<std::string> configsAsked_;     // channels whose configuration is being read
  std::map<std::string, int64_t> messageCounts_;
  std::map<std::string, std::unique_ptr<Compressor>> compressors_;
  std::map<std::string, int64_t> llmFailureCount_;
  struct OpenSession {
    std::string channel, session;
    int64_t runs = 0;
  };
  std::unordered_map<std::string, OpenSession> openRunSessions_;  // sessions with replies being streamed

  std::mutex retryMutex_;
  std::condition_variable retryWake_;
  std::deque<RetryTask> retryQueue_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> behind_{false};
  std::atomic<int64_t> lastBacklogReport_{0};  // steady clock, milliseconds
  std::atomic<size_t> compressionsPending_{0};
  std::thread retryThread_;
  boost::asio::thread_pool compressions_;
  IndexWriter index_;
  std::vector<std::unique_ptr<RecordingLane>> lanes_;  // one per worker, used by it alone
  std::mutex directMutex_;
  RecordingLane direct_;  // for recordBatch
  std::unique_ptr<OrderedWorkers> workers_;
};

// The chat record of an envelope: role from the sender, its text content, its time in seconds.
llm::Message EnvelopeToOpenAIMessage(const protocol::EnvelopeMessage& msg);
// An envelope from the secretary to no one in particular, made now.
protocol::EnvelopeMessage secretaryEnvelope(std::string id, const std::string& channel, const std::string& sessionID,
                                            std::string type, boost::json::object data);
// Envelopes from the secretary carrying each record's role and text, for the compressor.
std::vector<protocol::EnvelopeMessage> convertOpenAIToEnvelope(const std::vector<llm::Message>& msgs,
                                                               const std::string& channel,
                                                               const std::string& sessionID);

}  // namespace halyx::secretary
