#include "cluster/record_stream.hpp"

#include "core/stable_hash.hpp"
#include "foundation/logger/log.hpp"
#include "platform/thread_name.hpp"
#include "protocol/envelope.hpp"
#include "secretary/secretary.hpp"

namespace halyx::cluster {

namespace {

// A message the stream has not acknowledged by then is published again (stored once, by its id):
// a server restarted meanwhile never answers the first attempt.
constexpr auto kAckTimeout = std::chrono::seconds(5);
constexpr auto kResendCheck = std::chrono::milliseconds(100);
// How long a clean stop waits for the stream to store what it was given (of the whole stop's 10 s).
constexpr auto kStoreAtStop = std::chrono::seconds(4);
// After this long without NATS, what was sent and not acknowledged is recorded here too: nobody
// waits for an outage to end for a session's acknowledgement.
constexpr auto kRecordHereAfter = std::chrono::seconds(2);

// Only these are recorded; the rest would cross the stream for nothing.
bool isRecordedType(const protocol::EnvelopeMessage& msg) {
  return msg.payload.type == "chat" || msg.payload.type == "stop_stream";
}

}  // namespace

int partitionOf(const std::string& channel, const std::string& sessionID, int partitions) {
  uint64_t h = stableHash(sessionID, stableHash(":", stableHash(channel)));
  return static_cast<int>(h % static_cast<uint64_t>(std::max(1, partitions)));
}

Result<std::unique_ptr<RecordStream>> RecordStream::start(const RecordStreamOptions& options,
                                                          secretary::Secretary& secretary) {
  std::unique_ptr<RecordStream> rs(new RecordStream(options, secretary));
  // Its own connection: recording's traffic never queues behind live deliveries, nor they behind it.
  auto client = nats::connect({.url = options.natsUrl,
                               .name = "halyx " + options.cluster + "/" + options.node + " recording",
                               .failWhileDisconnected = true});
  if (!client) return fail(Error::wrap("record stream", client.error()));
  rs->client_ = std::move(*client);
  const std::string stream = "halyx_" + options.cluster + "_record";
  rs->subjectPrefix_ = "halyx." + options.cluster + ".rec.";
  if (auto st = rs->client_->ensureStream({.name = stream, .subjects = {rs->subjectPrefix_ + "*"}}); !st)
    return fail(Error::wrap("record stream", st.error()));
  auto owner = PartitionOwner::open(*rs->client_,
                                    {.node = options.node,
                                     .bucket = "halyx_" + options.cluster + "_partitions",
                                     .stream = stream,
                                     .subjectPrefix = rs->subjectPrefix_,
                                     .partitions = options.partitions,
                                     .leaseTime = options.leaseTime},
                                    secretary);
  if (!owner) return fail(Error::wrap("record stream", owner.error()));
  rs->owner_ = std::move(*owner);
  return rs;
}

void RecordStream::begin(std::function<size_t()> liveNodes) {
  liveNodes_ = std::move(liveNodes);
  thread_ = std::thread([this] {
    platform::nameThisThread("record-stream");
    run();
  });
}

RecordStream::~RecordStream() {
  halt();
  owner_.reset();  // its appliers stop before the connection they read goes
  // The connection goes before the state its acknowledgements reach.
  client_.reset();
}

void RecordStream::halt() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (owner_) owner_->halt();
}

bool RecordStream::OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded) {
  // A channel this node's secretary knows is not recorded costs the stream nothing.
  if (!isRecordedType(msg) || secretary_.knownUnrecorded(msg.channel, true)) {
    if (recorded) recorded();
    return true;
  }
  std::string subject = subjectPrefix_ + std::to_string(partitionOf(msg.channel, msg.sessionID, options_.partitions));
  std::string text = protocol::encodeEnvelope(msg);
  uint64_t seq;
  bool room;
  {
    std::lock_guard lk(mu_);
    seq = nextSeq_++;
    pending_[seq] = {msg.id, subject, text, std::move(recorded), std::chrono::steady_clock::now()};
    room = pending_.size() < options_.inFlightLimit;
  }
  send(seq, msg.id, subject, text);
  if (!room) Log("cluster: {{n}} envelopes wait for the record stream; the sender waits for room", "n", options_.inFlightLimit);
  return room;
}

void RecordStream::send(uint64_t seq, const std::string& id, const std::string& subject, const std::string& text) {
  auto st = client_->publishToStream(subject, text, id, [this, seq](const Status& outcome) { published(seq, outcome); });
  if (!st) {
    published(seq, st);
    return;
  }
  std::lock_guard lk(mu_);
  if (auto it = pending_.find(seq); it != pending_.end()) it->second.everSent = true;
}

void RecordStream::published(uint64_t seq, const Status& outcome) {
  std::function<void()> recorded;
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(seq);
    if (!outcome) {
      if (!refusing_) Log("cluster: the record stream did not store a message; retrying: {{e}}", "e", outcome.error());
      refusing_ = true;
      if (it != pending_.end()) it->second.sentAt = {};
      return;
    }
    if (refusing_) Log("cluster: the record stream stores messages again");
    refusing_ = false;
    if (it == pending_.end()) return;  // an earlier attempt's acknowledgement came first
    recorded = std::move(it->second.recorded);
    pending_.erase(it);
    ready = sendersWithRoom();
  }
  if (recorded) recorded();
  for (auto& r : ready) r();
}

std::vector<std::function<void()>> RecordStream::sendersWithRoom() {
  std::vector<std::function<void()>> ready;
  if (pending_.size() < options_.inFlightLimit) ready.swap(waiting_);
  if (pending_.empty()) changed_.notify_all();
  return ready;
}

void RecordStream::WhenRoom(const std::string&, const std::string&, std::function<void()> ready) {
  {
    std::lock_guard lk(mu_);
    if (pending_.size() >= options_.inFlightLimit) {
      waiting_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

void RecordStream::recordHere(bool all) {
  std::vector<Pending> taken;
  {
    std::lock_guard lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!all && it->second.everSent) {
        ++it;
        continue;
      }
      taken.push_back(std::move(it->second));
      it = pending_.erase(it);
    }
    if (taken.empty()) return;
    if (!recordingHere_)
      Log("cluster: the record stream is out of reach; node {{n}} records what it routes itself", "n", options_.node);
    recordingHere_ = true;
  }
  // Whatever of these the stream did store is found recorded when it is applied.
  for (auto& p : taken) {
    auto envelope = protocol::decodeEnvelope(p.text);
    if (envelope) {
      (void)secretary_.OnMessage(*envelope, std::move(p.recorded));
      continue;
    }
    Log("cluster: envelope {{id}} could not be read back to be recorded here: {{e}}", "id", p.id, "e", envelope.error());
    if (p.recorded) p.recorded();
  }
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(mu_);
    ready = sendersWithRoom();
  }
  for (auto& r : ready) r();
}

void RecordStream::resendDue() {
  // Without NATS nothing reaches the stream: what was never sent cannot be there, and is
  // recorded here at once; what was sent may be, and waits for a while to be sent again.
  auto now = std::chrono::steady_clock::now();
  if (!client_->connected()) {
    if (disconnectedSince_ == std::chrono::steady_clock::time_point{}) disconnectedSince_ = now;
    recordHere(now - disconnectedSince_ >= kRecordHereAfter);
    return;
  }
  disconnectedSince_ = {};
  {
    std::lock_guard lk(mu_);
    if (recordingHere_) Log("cluster: node {{n}} records through the record stream again", "n", options_.node);
    recordingHere_ = false;
  }
  std::vector<std::tuple<uint64_t, std::string, std::string, std::string>> due;
  {
    std::lock_guard lk(mu_);
    for (auto& [seq, p] : pending_) {
      if (p.sentAt != std::chrono::steady_clock::time_point{} && now - p.sentAt < kAckTimeout) continue;
      p.sentAt = now;
      due.emplace_back(seq, p.id, p.subject, p.text);
    }
  }
  for (const auto& [seq, id, subject, text] : due) send(seq, id, subject, text);
}

void RecordStream::run() {
  auto nextRenewal = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= nextRenewal) {
      size_t nodes = liveNodes_ ? liveNodes_() : 1;
      lk.unlock();
      if (client_->connected()) owner_->tick(nodes);
      lk.lock();
      nextRenewal = std::chrono::steady_clock::now() + options_.renewEvery;
    }
    lk.unlock();
    resendDue();
    lk.lock();
    changed_.wait_for(lk, kResendCheck, [this] { return stopping_; });
  }
}

void RecordStream::stop(std::chrono::steady_clock::time_point deadline) {
  // What the stream has not stored in time is recorded here, where it would be lost otherwise
  // (should the stream have stored one unacknowledged, its holder finds it recorded).
  auto storedBy = std::min(deadline, std::chrono::steady_clock::now() + kStoreAtStop);
  {
    std::unique_lock lk(mu_);
    while (!pending_.empty() && client_->connected() && std::chrono::steady_clock::now() < storedBy)
      changed_.wait_for(lk, kResendCheck);
  }
  halt();
  recordHere(true);
  owner_->release(deadline);
}

}  // namespace halyx::cluster
