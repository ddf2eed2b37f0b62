#include "cluster/record_stream.hpp"

#include <optional>
#include <tuple>

#include "cluster/replicas.hpp"
#include "core/stable_hash.hpp"
#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/thread_name.hpp"
#include "protocol/envelope.hpp"
#include "secretary/secretary.hpp"

namespace halyx::cluster {

namespace {

// An attempt the client has not answered by then (it gives up after 5 s itself) counts as failed.
constexpr auto kUnanswered = std::chrono::seconds(7);
constexpr auto kLookAgain = std::chrono::milliseconds(100);
// A held partition is probed again this long after its probe failed.
constexpr auto kProbeAgain = std::chrono::milliseconds(250);
// A probe the stream refuses this many times in a row while connected is recorded here instead.
constexpr int kRefusalsToGiveUp = 20;
// How long a clean stop waits for the stream to store what it was given (of the whole stop's 10 s).
constexpr auto kStoreAtStop = std::chrono::seconds(4);
// How long a clean stop lets the partitions' appliers catch up with the stream at most, and the
// time it keeps for recording and releasing after that.
constexpr auto kCatchUpAtStop = std::chrono::seconds(3);
constexpr auto kKeptForRelease = std::chrono::seconds(2);
// How long publishing waits at most for the partitions this node takes at its start.
constexpr auto kGateAtMost = std::chrono::seconds(5);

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
  auto client = nats::connect({.servers = options.natsUrls,
                               .name = "halyx " + options.cluster + "/" + options.node + " recording",
                               .failWhileDisconnected = true});
  if (!client) return fail(Error::wrap("record stream", client.error()));
  rs->client_ = std::move(*client);
  const std::string stream = "halyx_" + options.cluster + "_record";
  const std::string subjectPrefix = "halyx." + options.cluster + ".rec.";
  for (int i = 0; i < std::max(1, options.partitions); ++i) {
    rs->parts_.push_back(std::make_unique<Partition>());
    rs->parts_.back()->subject = subjectPrefix + std::to_string(i);
  }
  if (auto st = rs->client_->ensureStream(
          {.name = stream, .subjects = {subjectPrefix + "*"}, .replicas = replicasFor(options.natsUrls.size())}); !st)
    return fail(Error::wrap("record stream", st.error()));
  auto owner = PartitionOwner::open(*rs->client_,
                                    {.node = options.node,
                                     .bucket = "halyx_" + options.cluster + "_partitions",
                                     .stream = stream,
                                     .subjectPrefix = subjectPrefix,
                                     .partitions = options.partitions,
                                     .replicas = replicasFor(options.natsUrls.size()),
                                     .leaseTime = options.leaseTime},
                                    secretary);
  if (!owner) return fail(Error::wrap("record stream", owner.error()));
  rs->owner_ = std::move(*owner);
  return rs;
}

void RecordStream::begin(std::function<size_t()> liveNodes) {
  liveNodes_ = std::move(liveNodes);
  {
    std::lock_guard lk(mu_);
    gateUntil_ = std::chrono::steady_clock::now() + kGateAtMost;
  }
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
  const int partition = partitionOf(msg.channel, msg.sessionID, options_.partitions);
  Partition& part = *parts_[partition];
  std::string text = protocol::encodeEnvelope(msg);
  bool room;
  std::lock_guard order(part.sending);
  uint64_t seq;
  bool sendNow;  // unless the partition is held, when it waits its turn
  {
    std::lock_guard lk(mu_);
    seq = nextSeq_++;
    sendNow = !part.held && !gated_;
    if (gated_) part.held = true;  // and what follows waits behind it
    part.pending[seq] = {msg.id, text, std::move(recorded),
                         sendNow ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}};
    if (sendNow) ++part.out;
    room = ++pendingCount_ < options_.inFlightLimit;
  }
  if (sendNow) publish(partition, seq, msg.id, text);
  if (!room) Log("cluster: {{n}} envelopes wait for the record stream; the sender waits for room", "n", options_.inFlightLimit);
  return room;
}

void RecordStream::publish(int partition, uint64_t seq, const std::string& id, const std::string& text) {
  metrics::of(metrics::cluster().busPublishes, metrics::Published::Record).add();
  auto st = client_->publishToStream(parts_[partition]->subject, text, id,
                                     [this, partition, seq](const Status& outcome) { published(partition, seq, outcome); });
  if (!st) published(partition, seq, st);
}

void RecordStream::published(int partition, uint64_t seq, const Status& outcome) {
  Partition& part = *parts_[partition];
  std::function<void()> recorded;
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(mu_);
    auto it = part.pending.find(seq);
    // Only the attempt out counts; a late answer to one given up on finds none out.
    if (it != part.pending.end() && it->second.sentAt != std::chrono::steady_clock::time_point{}) {
      it->second.sentAt = {};
      --part.out;
    }
    if (!outcome) {
      metrics::of(metrics::cluster().busPublishFailures, metrics::Published::Record).add();
      if (!refusing_) Log("cluster: the record stream did not store a message; retrying: {{e}}", "e", outcome.error());
      refusing_ = true;
      if (it != part.pending.end()) {
        if (part.held && seq == part.probe && client_->connected()) ++part.refusals;
        part.held = true;
        part.probeAfter = std::chrono::steady_clock::now() + kProbeAgain;
      }
      return;
    }
    if (refusing_) Log("cluster: the record stream stores messages again");
    refusing_ = false;
    if (it == part.pending.end()) return;  // stored already
    recorded = std::move(it->second.recorded);
    part.pending.erase(it);
    --pendingCount_;
    if (part.held && seq == part.probe) {
      part.resume = true;
      wake_ = true;
      changed_.notify_all();
    }
    ready = sendersWithRoom();
  }
  if (recorded) recorded();
  for (auto& r : ready) r();
}

std::vector<std::function<void()>> RecordStream::sendersWithRoom() {
  std::vector<std::function<void()>> ready;
  if (pendingCount_ < options_.inFlightLimit) ready.swap(waiting_);
  if (pendingCount_ == 0) changed_.notify_all();
  return ready;
}

void RecordStream::WhenRoom(const std::string&, const std::string&, std::function<void()> ready) {
  {
    std::lock_guard lk(mu_);
    if (pendingCount_ >= options_.inFlightLimit) {
      waiting_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

void RecordStream::lookAfterHeld() {
  const auto now = std::chrono::steady_clock::now();
  const bool connected = client_->connected();
  {
    std::lock_guard lk(mu_);
    if (gated_) return;
  }
  std::vector<Pending> refused;
  for (int partition = 0; partition < static_cast<int>(parts_.size()); ++partition) {
    Partition& part = *parts_[partition];
    std::lock_guard order(part.sending);
    std::optional<std::tuple<uint64_t, std::string, std::string>> probe;
    bool resumed = false;
    {
      std::lock_guard lk(mu_);
      for (auto& [seq, p] : part.pending)
        if (p.sentAt != std::chrono::steady_clock::time_point{} && now - p.sentAt >= kUnanswered) {
          p.sentAt = {};
          --part.out;
          part.held = true;
        }
      if (!part.held) continue;
      if (part.pending.empty()) {
        part.held = part.resume = false;
        continue;
      }
      if (!connected) continue;
      if (part.resume) {
        part.held = part.resume = false;
        part.refusals = 0;
        resumed = true;
      } else if (part.out == 0 && part.refusals >= kRefusalsToGiveUp) {
        // The stream keeps refusing this one envelope while connected: it is recorded here, and
        // the partition goes on with the next.
        auto first = part.pending.begin();
        Log("cluster: the record stream refused envelope {{id}} {{n}} times; node {{node}} records it itself", "id",
            first->second.id, "n", part.refusals, "node", options_.node);
        refused.push_back(std::move(first->second));
        part.pending.erase(first);
        --pendingCount_;
        part.refusals = 0;
      } else if (part.out == 0 && now >= part.probeAfter) {
        auto& [seq, p] = *part.pending.begin();
        p.sentAt = now;
        ++part.out;
        part.probe = seq;
        part.probeAfter = now + kProbeAgain;
        probe.emplace(seq, p.id, p.text);
      }
    }
    if (probe) publish(partition, std::get<0>(*probe), std::get<1>(*probe), std::get<2>(*probe));
    if (!resumed) continue;
    // The probe was stored: what followed it goes out in order, each only while no attempt has
    // failed meanwhile (one refused at once holds the partition again, and the rest waits).
    for (uint64_t after = 0;;) {
      uint64_t seq;
      std::string id, text;
      {
        std::lock_guard lk(mu_);
        if (part.held) break;
        auto it = part.pending.upper_bound(after);
        while (it != part.pending.end() && it->second.sentAt != std::chrono::steady_clock::time_point{}) ++it;
        if (it == part.pending.end()) break;
        seq = after = it->first;
        it->second.sentAt = now;
        ++part.out;
        id = it->second.id;
        text = it->second.text;
      }
      publish(partition, seq, id, text);
    }
  }
  recordHere(std::move(refused));
}

void RecordStream::recordHere(std::vector<Pending> taken) {
  if (taken.empty()) return;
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

bool RecordStream::connected() const { return client_->connected(); }
bool RecordStream::renewing() const { return owner_ && owner_->renewing(); }
size_t RecordStream::partitionsHeld() const { return owner_ ? owner_->heldCount() : 0; }

void RecordStream::openGate() {
  if (!gated_) return;
  gated_ = false;
  for (auto& part : parts_)
    if (part->held && !part->pending.empty()) part->resume = true;
  wake_ = true;
  changed_.notify_all();
}

void RecordStream::run() {
  auto nextRenewal = std::chrono::steady_clock::now();
  bool ticked = false;  // once at least
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= nextRenewal) {
      size_t nodes = liveNodes_ ? liveNodes_() : 1;
      lk.unlock();
      if (client_->connected()) {
        owner_->tick(nodes);
        ticked = true;
      }
      lk.lock();
      nextRenewal = std::chrono::steady_clock::now() + options_.renewEvery;
    }
    if (gated_ && ((ticked && owner_->consumingAll()) || std::chrono::steady_clock::now() >= gateUntil_)) openGate();
    lk.unlock();
    lookAfterHeld();
    lk.lock();
    // While the gate is shut, the consumers of the partitions taken are looked for often.
    changed_.wait_for(lk, gated_ ? std::chrono::milliseconds(5) : kLookAgain, [this] { return stopping_ || wake_; });
    wake_ = false;
  }
}

void RecordStream::stop(std::chrono::steady_clock::time_point deadline) {
  // What the stream has not stored in time is recorded here, where it would be lost otherwise
  // (should the stream have stored one unacknowledged, its holder finds it recorded).
  auto storedBy = std::min(deadline, std::chrono::steady_clock::now() + kStoreAtStop);
  {
    std::unique_lock lk(mu_);
    openGate();
    while (pendingCount_ > 0 && client_->connected() && std::chrono::steady_clock::now() < storedBy)
      changed_.wait_for(lk, kLookAgain);
  }
  // What the stream holds of this node's partitions now (the last words of its own members among
  // it) is recorded here rather than left to the next holder, while time allows.
  if (client_->connected()) owner_->catchUp(std::min(deadline - kKeptForRelease, std::chrono::steady_clock::now() + kCatchUpAtStop));
  halt();
  std::vector<Pending> left;
  {
    std::lock_guard lk(mu_);
    std::map<uint64_t, Pending> all;
    for (auto& part : parts_) all.merge(part->pending);
    pendingCount_ = 0;
    for (auto& [seq, p] : all) left.push_back(std::move(p));
  }
  if (!left.empty())
    Log("cluster: the record stream did not store {{n}} envelopes in time; node {{node}} records them itself", "n",
        left.size(), "node", options_.node);
  recordHere(std::move(left));
  owner_->release(deadline);
}

}  // namespace halyx::cluster
