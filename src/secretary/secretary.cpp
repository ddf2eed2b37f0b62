/*
 * Takes envelopes in, sorts them by type and status, and records them on worker threads. OnMessage
 * hashes channel and session to a worker and its lane; the worker calls record, which ignores the
 * envelope, keeps it as a piece, joins a reply or saves a message. When a batch ends, commit
 * writes the lane, then starts due compressions and calls the waiting callbacks. Lanes need no
 * lock because one worker uses each, while configurations and counts are shared under mu_.
 * recordBatch takes the same steps on the calling thread, with a lane of its own.
 */
#include "secretary/secretary.hpp"

#include <sched.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "platform/sqlite.hpp"

#include <functional>

#include "core/format.hpp"
#include "foundation/logger/log.hpp"
#include "platform/json_read.hpp"
#include "protocol/stream_piece.hpp"

#include <boost/json/serialize.hpp>
#include "core/text_forms.hpp"
#include "platform/thread_name.hpp"
#include "storage/session_contents.hpp"
#include "storage/fs_util.hpp"
#include "storage/index.hpp"
#include "storage/message_store.hpp"

namespace halyx::secretary {
namespace {

// The "status" of a chat payload when it is a string.
std::string statusOf(const protocol::EnvelopeMessage& msg) {
  // A payload that is not an object gives an empty status, so record goes on to treat it as an
  // ordinary message.
  const auto* data = msg.payload.data.if_object();
  return data ? json::textMember(*data, "status") : std::string();
}

bool isStreamingFragment(std::string_view status) { return status == "reply" || status == "reasoning"; }
bool isFinishedMessage(std::string_view status) { return status == "finished"; }

// The pointer leads into the envelope's own payload and is valid only as long as that envelope;
// null means no object or no such key.
const boost::json::value* dataMember(const protocol::EnvelopeMessage& msg, std::string_view key) {
  const auto* data = msg.payload.data.if_object();
  return data ? data->if_contains(key) : nullptr;
}

// A piece's "index" as it came, for the log line of a refusal.
std::string indexText(const protocol::EnvelopeMessage& msg) {
  // Serialized as JSON so that the log tells a string from a number: "3" keeps its quotes.
  const auto* index = dataMember(msg, "index");
  return index ? boost::json::serialize(*index) : std::string();
}

}  // namespace

namespace {

// Counts the CPUs in the affinity mask, which may be fewer than the machine has. If the mask
// cannot be read, the upper limit is used.
size_t cpusOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return kMostWorkers;
  return static_cast<size_t>(CPU_COUNT(&set));
}

// Example: 0 workers with 2 allowed CPUs becomes 2, and with 32 becomes 8; an explicit 12 is left
// at 12.
SecretaryOptions withWorkers(SecretaryOptions opts) {
  if (opts.workers == 0) opts.workers = std::clamp<size_t>(cpusOfThisProcess(), 1, kMostWorkers);
  return opts;
}

}  // namespace

Secretary::Secretary(storage::MessageIndex* msgStore, storage::FileStore& fileStore, storage::SessionIndex* sessStore,
                     SecretaryOptions opts)
    : msgStore_(msgStore),
      fileStore_(fileStore),
      sessStore_(sessStore),
      ownContents_(opts.contents ? nullptr : std::make_unique<storage::FileSessionContents>(fileStore)),
      contents_(opts.contents ? *opts.contents : *ownContents_),
      opts_(withWorkers(opts)),
      compressions_(opts.compressionThreads),
      index_(*msgStore, sessStore),
      direct_(fileStore, contents_, index_, opts.sizes) {
  // Uses opts_, not opts, whose worker count may still be 0. The lanes must exist before the
  // workers, whose batch hook picks one by worker number.
  for (size_t i = 0; i < opts_.workers; ++i)
    lanes_.push_back(std::make_unique<RecordingLane>(fileStore, contents_, index_, opts.sizes));
  auto end = [this](size_t worker) {
    commit(*lanes_[worker]);
    reportBacklog();
  };
  workers_ = std::make_unique<OrderedWorkers>(opts_.workers, opts.queueLimit, opts.niceness,
                                              OrderedWorkers::Batching{opts.maxBatch, opts.batchWindow, end});
  // Started in the body, after every member is built, because the thread uses members declared
  // after it.
  retryThread_ = std::thread([this] {
    platform::nameThisThread("secretary-retry");
    setThreadNiceness(opts_.niceness);
    retryWorker();
  });
}

Secretary::~Secretary() {
  {
    // Set under the mutex so that a thread checking the flag with it held cannot miss the change
    // between its check and its wait.
    std::lock_guard lk(retryMutex_);
    stopping_ = true;
  }
  workers_->stop();  // a batch under way ends with the hook, which still reads workers_
  workers_.reset();
  retryWake_.notify_all();
  // The workers and this thread end before the compression pool is stopped, since a commit can
  // still start compressions there.
  retryThread_.join();
  compressions_.stop();
  compressions_.join();
}

void Secretary::SetMessageRouter(Notifier* notifier) { messageRouter_ = notifier; }

namespace {

// Every path to a session must use this key: equal keys mean the same worker, which keeps the
// session's order. Two sessions with equal hashes merely share a worker.
size_t laneKey(const std::string& channel, const std::string& sessionID) {
  return std::hash<std::string>{}(channel + ":" + sessionID);
}

}  // namespace

bool Secretary::OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded) {
  return OnMessage(msg, std::move(recorded), Repeats::None);
}

bool Secretary::OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded, Repeats repeats) {
  // A stop_stream is queued even for a channel that is not recorded, because record acts on it
  // before looking at the configuration.
  if (msg.payload.type != "stop_stream" && knownUnrecorded(msg.channel)) {
    if (recorded) recorded();
    return true;
  }
  size_t key = laneKey(msg.channel, msg.sessionID);
  // The lane is found from the same key that the task is posted with, so the task runs on the
  // worker that owns it. The envelope is copied because the caller's may be gone by then.
  auto task = [this, m = msg, lane = lanes_[workers_->workerOf(key)].get(), recorded = std::move(recorded),
               repeats]() mutable {
    record(m, *lane, repeats);
    // Registered after record, which may commit the lane midway; registered earlier, the callback
    // could run before this envelope is written.
    if (recorded) lane->afterCommit(std::move(recorded));
  };
  if (workers_->post(key, std::move(task))) return true;
  Log("Secretary: recording queue is full, the sender waits for room ({{n}} envelopes queued)", "n",
      workers_->pending());
  return false;
}

bool Secretary::knownUnrecorded(const std::string& channel, bool readIfUnknown) {
  std::lock_guard lk(mu_);
  // Only a loaded configuration can answer yes. An unknown channel gives false, so its messages
  // are queued and record decides.
  if (auto it = configs_.find(channel); it != configs_.end()) return !it->second.enabled;
  // Read once, off the caller's thread, for the channel's next messages.
  if (readIfUnknown && configsAsked_.insert(channel).second)
    boost::asio::post(compressions_, [this, channel] { (void)getOrCreateConfig(channel); });
  return false;
}

bool Secretary::post(const std::string& channel, const std::string& sessionID, std::function<void(RecordingLane&)> work) {
  size_t key = laneKey(channel, sessionID);
  return workers_->post(key, [work = std::move(work), lane = lanes_[workers_->workerOf(key)].get()] { work(*lane); });
}

void Secretary::WhenRoom(const std::string& channel, const std::string& sessionID, std::function<void()> ready) {
  workers_->whenRoom(laneKey(channel, sessionID), std::move(ready));
}

bool Secretary::Drain(std::chrono::steady_clock::time_point deadline) { return workers_->drain(deadline); }

void Secretary::recordBatch(const std::vector<protocol::EnvelopeMessage>& batch) {
  // The direct lane has no worker to itself, so callers take turns for the whole batch, commit
  // included.
  std::lock_guard lk(directMutex_);
  for (const auto& msg : batch) record(msg, direct_);
  commit(direct_);
}

void Secretary::commit(RecordingLane& lane) {
  // The lane is written first: compressions read the session file, and the callbacks report that
  // the envelope has been dealt with. Both are started from the committing thread.
  auto committed = lane.commit();
  for (auto& due : committed.compressions) startCompression(due.channel, due.sessionID, due.config);
  for (auto& recorded : committed.recorded) recorded();
}

void Secretary::reportBacklog() {
  size_t waiting = workers_->pending();
  if (waiting <= opts_.maxBatch) {
    // The exchange lets just one of several workers log the recovery.
    if (behind_.exchange(false)) Log("Secretary: recording caught up");
    return;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastBacklogReport_;
  // Example: after a report at 5000 ms, a call at 5400 stays silent and one at 6100 may log. The
  // first report of a new backlog does not wait for the second to pass.
  if (behind_ && now - last < 1000) return;
  // Workers that read the same last time race here, and the one that replaces it logs.
  if (!lastBacklogReport_.compare_exchange_strong(last, now)) return;  // another worker reports it
  behind_ = true;
  Log("Secretary: {{n}} envelopes waiting to be recorded", "n", waiting);
}

void Secretary::record(const protocol::EnvelopeMessage& msg, RecordingLane& lane, Repeats repeats) {
  // Handled before the configuration check, unlike a "finished", which ends a run only where
  // recording is enabled.
  if (msg.payload.type == "stop_stream") {
    assembleAndSaveFinishedMessage(msg, lane, repeats);
    return;
  }
  if (msg.payload.type != "chat") return;
  std::string status = statusOf(msg);
  if (status == "thinking") return;
  auto cfg = getOrCreateConfig(msg.channel);
  // A configuration that could not be loaded leaves the envelope unrecorded, just as a disabled
  // one does.
  if (!cfg || !cfg->enabled) return;
  if (isFinishedMessage(status)) {
    assembleAndSaveFinishedMessage(msg, lane, repeats);
    return;
  }
  if (isStreamingFragment(status)) {
    saveStreamingFragment(msg, status, lane, repeats);
    return;
  }
  // Only ordinary messages get this far; pieces and endings pass their repeats on to the run
  // handling.
  if (repeats != Repeats::None && alreadyIndexed(msg, lane)) return;
  if (auto st = saveMessage(msg, lane, repeats); !st)
    Log("Secretary: failed to save message {{id}}: {{e}}", "id", msg.id, "e", st.error());

  bool compress = false;
  {
    std::lock_guard lk(mu_);
    int64_t& count = messageCounts_[sprintf("%s:%s", msg.channel, msg.sessionID)];
    // Example: with a threshold of 50, the 50th message of the session sets the count back to 0
    // and asks for one compression.
    if (++count >= cfg->compressionThreshold) {
      count = 0;
      compress = true;
    }
  }
  // The compression reads the session file, so it starts once this message is in it.
  if (compress) lane.compressAfterCommit({msg.channel, msg.sessionID, *cfg});
}

void Secretary::saveStreamingFragment(const protocol::EnvelopeMessage& msg, std::string_view status,
                                      RecordingLane& lane, Repeats repeats) {
  const auto* content = dataMember(msg, "content");
  if (!content || !content->is_string()) return;
  auto index = protocol::pieceIndex(msg.payload.data);
  if (!index) {
    Log("Secretary: refused streaming fragment - session={{sid}}, index={{idx}}: not an integer from 0 to 999999999",
        "sid", msg.sessionID, "idx", indexText(msg));
    return;
  }
  std::string_view text = content->get_string();
  Log("Secretary: received streaming fragment - session={{sid}}, index={{idx}}, content_length={{len}}, "
      "status={{status}}",
      "sid", msg.sessionID, "idx", *index, "len", text.size(), "status", status);
  OpenRun* run = runFor(msg, *index, lane, repeats);
  if (!run) return;
  if (run->full) {
    Log("Secretary: refused streaming fragment of a reply past its bound - session={{sid}}, index={{idx}}", "sid",
        msg.sessionID, "idx", *index);
    return;
  }
  // Example: at a bound of 4194304 with 4194300 bytes kept, a piece of 4 bytes still fits, while
  // one of 5 is left out and ends the reply.
  if (run->bytes + static_cast<int64_t>(text.size()) > opts_.replyBytes) {
    // What was kept so far is the reply; the rest of this run is refused until its ending.
    Log("Secretary: reply in session {{sid}} reached its bound of {{n}} bytes; recorded as stopped", "sid",
        msg.sessionID, "n", opts_.replyBytes);
    // The run stays open but full, so later pieces are refused above and endRun does not join it a
    // second time.
    run->full = true;
    joinRun(msg, run->dir, true, lane, repeats);
    return;
  }
  run->bytes += static_cast<int64_t>(text.size());
  // A count above zero is how runFor knows that another index 0 begins a new reply.
  ++run->pieces;
  const std::string dir = run->dir;
  // One at a time, this piece would come after the removal of the directory that a reply
  // joined earlier in the batch is due to make: that has to happen first.
  if (lane.removesAtCommit(dir)) commit(lane);
  // Pieces are gathered in memory only for a directory with nothing on disk yet; otherwise one
  // reply's pieces would be split between the two.
  if (!lane.pieces().holds(dir) && !storage::stampOf(dir)) lane.pieces().start(dir, msg.channel, msg.sessionID);
  if (lane.pieces().add(dir, *index, text)) return;  // written at the commit, unless joined first
  saveFragment(fileStore_, dir, msg.sessionID, *index, text);
}

bool Secretary::alreadyIndexed(const protocol::EnvelopeMessage& msg, const RecordingLane& lane) {
  // The lane is asked first because messages of the running batch have no index row until the
  // commit.
  bool found = lane.records(msg.id);
  if (!found) {
    auto indexed = msgStore_->HasMessageIndex(msg.id);
    if (!indexed) {
      // Recorded once more rather than lost: the file keeps it once, the index row is refused.
      Log("Secretary: failed to look up message {{id}}: {{e}}", "id", msg.id, "e", indexed.error());
      return false;
    }
    found = *indexed;
  }
  if (found) Log("Secretary: message {{id}} delivered again is recorded already", "id", msg.id);
  return found;
}

Status Secretary::saveMessage(const protocol::EnvelopeMessage& msg, RecordingLane& lane, Repeats repeats) {
  llm::Message record = EnvelopeToOpenAIMessage(msg);
  // An envelope without a time is recorded with the present one.
  if (record.unixSecs == 0) record.unixSecs = text::unixMillis() / 1000;
  std::string preview;
  // Taken before the record is moved into the append. The limit counts bytes, not characters.
  if (const auto* content = dataMember(msg, "content"); content && content->is_string())
    preview = std::string(std::string_view(content->get_string()).substr(0, kPreviewBytes));
  else if (content && content->is_array())
    preview = record.textContent().substr(0, kPreviewBytes);
  // Only Likely makes the file look for an equal message: under Possible, file and index row were
  // recorded together, so alreadyIndexed has caught the repeat.
  auto path = lane.writer().append(msg.channel, msg.sessionID, std::move(record),
                                   repeats == Repeats::Likely ? storage::Repeat::Same : storage::Repeat::No, msg.id);
  if (!path) return fail(errorf("failed to save to file: %w", path.error()));
  // The write itself happens at the commit, which finds this message's outcome by the session
  // path.
  lane.add({.kind = PendingRecord::Kind::Message, .envelope = indexedPart(msg), .preview = std::move(preview), .sessionPath = *path});
  return {};
}

std::optional<Config> Secretary::getOrCreateConfig(const std::string& channel) {
  {
    // The lock is released while the file is read, so a slow read does not hold up workers busy
    // with other channels.
    std::lock_guard lk(mu_);
    if (auto it = configs_.find(channel); it != configs_.end()) return it->second;
  }
  auto loaded = channelcfg::LoadChannelConfig(channel);
  // A failure is not remembered, so the next call for the channel reads the file again.
  if (!loaded) {
    Log("Secretary: failed to load config for {{c}}: {{e}}", "c", channel, "e", loaded.error());
    return std::nullopt;
  }
  std::lock_guard lk(mu_);
  // A file read by two workers at once: the first entry stays, entries are never refreshed.
  return configs_.emplace(channel, loaded->secretary).first->second;
}

llm::Message EnvelopeToOpenAIMessage(const protocol::EnvelopeMessage& msg) {
  // Example: 1700000000123 ms becomes 1700000000 s. Zero or a negative time gives 0, which
  // saveMessage replaces with the present time.
  int64_t secs = msg.unixMillis > 0 ? msg.unixMillis / 1000 : 0;
  // Data that is not an object gives an empty message, which still names its sender's role:
  // a record without a role could never be read back, and the whole session file with it.
  if (!msg.payload.data.is_object()) return llm::Message{.role = storage::roleOfSender(msg.from), .unixSecs = secs};
  const auto* content = dataMember(msg, "content");
  // Content sent as parts (the web page's attachments: text, pictures, links) is kept as those
  // parts; a list with a part that is not text or a picture keeps no content, as any non-text does.
  if (content && content->is_array()) {
    llm::Message m{.role = storage::roleOfSender(msg.from), .unixSecs = secs};
    for (const auto& v : content->get_array()) {
      auto part = llm::readContentPart(v);
      // One unreadable part discards those already gathered, but role and time are kept.
      if (!part) return llm::Message::text(m.role, std::string(), secs);
      m.content.push_back(std::move(*part));
    }
    return m;
  }
  // Missing content, or content that is neither text nor a list, gives an empty text.
  std::string text = content && content->is_string() ? std::string(content->get_string()) : std::string();
  return llm::Message::text(storage::roleOfSender(msg.from), std::move(text), secs);
}

protocol::EnvelopeMessage secretaryEnvelope(std::string id, const std::string& channel, const std::string& sessionID,
                                            std::string type, boost::json::object data) {
  return {.id = std::move(id),
          .channel = channel,
          .sessionID = sessionID,
          .from = "secretary",
          .fromUsername = "Secretary",
          .to = {},
          .unixMillis = text::unixMillis(),
          .payload = {std::move(type), std::move(data)}};
}

std::vector<protocol::EnvelopeMessage> convertOpenAIToEnvelope(const std::vector<llm::Message>& msgs,
                                                               const std::string& channel,
                                                               const std::string& sessionID) {
  std::vector<protocol::EnvelopeMessage> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) {
    boost::json::object data;
    // Only the first part's text is carried over; a record without parts gives an empty string.
    data["content"] = m.content.empty() ? std::string() : m.content.front().text;
    // The role travels in the data because the sender of these envelopes is always "secretary" and
    // no longer tells it.
    data["role"] = m.role;
    out.push_back(secretaryEnvelope(sprintf("compressed-%d", text::unixNanos()), channel, sessionID, "chat",
                                    std::move(data)));
  }
  return out;
}

}  // namespace halyx::secretary
