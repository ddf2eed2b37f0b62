#include "cluster/partition_owner.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/logger/log.hpp"
#include "platform/thread_name.hpp"
#include "cluster/record_stream.hpp"
#include "core/text_forms.hpp"
#include "protocol/envelope.hpp"
#include "protocol/stream_piece.hpp"

namespace halyx::cluster {

namespace {

// Envelopes fetched at once, and how long a fetch waits for the first: a stop is noticed by then.
constexpr int kFetchBatch = 256;
constexpr int64_t kFetchWaitMs = 500;
// A message not acknowledged this long after its delivery (or after its holder last said it is
// still being recorded) goes to the holder again: how long a new holder waits at most for what
// a dead one had fetched.
constexpr int64_t kAckWaitMs = 3'000;
// How often a holder says so for what it fetched and has not acknowledged yet.
constexpr auto kStillRecordingEvery = std::chrono::milliseconds(1000);
// Envelopes delivered and not yet recorded per partition: the secretary's own queue bounds it first.
constexpr int64_t kMaxAckPending = 16384;
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// Failed fetches in a row after which the consumer is made again (the server may have lost it).
constexpr int kFetchFailuresBeforeRemaking = 3;
// A holder stops handing over this long before its key could expire after the last renewal.
constexpr auto kLeaseMargin = std::chrono::milliseconds(500);
// The value of a key whose holder gave it back with everything acknowledged.
constexpr std::string_view kFree = "free";

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What an applier fetched and has not acknowledged: gathered, or handed to the secretary. Its
// acknowledgements come on the secretary's threads.
class Unacknowledged {
 public:
  void add(const std::shared_ptr<nats::StreamMessage>& m) {
    std::lock_guard lk(mu_);
    messages_[m->sequence()] = m;
  }
  void remove(uint64_t sequence) {
    std::lock_guard lk(mu_);
    messages_.erase(sequence);
  }
  // Tells the server, at most every kStillRecordingEvery, that these are still being recorded.
  void stillRecording() {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<nats::StreamMessage>> all;
    {
      std::lock_guard lk(mu_);
      if (now - lastTold_ < kStillRecordingEvery) return;
      lastTold_ = now;
      all.reserve(messages_.size());
      for (const auto& [seq, m] : messages_) all.push_back(m);
    }
    for (const auto& m : all) m->inProgress();
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<nats::StreamMessage>> messages_;
  std::chrono::steady_clock::time_point lastTold_ = std::chrono::steady_clock::now();
};

}  // namespace

Result<std::unique_ptr<PartitionOwner>> PartitionOwner::open(nats::Client& client, PartitionSettings settings,
                                                             secretary::Secretary& secretary) {
  auto leases = client.keyValue(settings.bucket, {.history = 1, .ttlMs = settings.leaseTime.count(), .replicas = settings.replicas});
  if (!leases) return fail(leases.error());
  return std::unique_ptr<PartitionOwner>(new PartitionOwner(client, std::move(settings), secretary, std::move(*leases)));
}

PartitionOwner::~PartitionOwner() { halt(); }

void PartitionOwner::halt() {
  std::lock_guard lk(heldMu_);
  haltAll();
}

void PartitionOwner::haltAll() {
  for (auto& [partition, a] : held_) halt(*a);
}

void PartitionOwner::halt(Applier& a) {
  a.stop = true;
  if (a.thread.joinable()) a.thread.join();
}

bool PartitionOwner::renew(Applier& a) {
  int64_t asked = steadyMs();
  auto rev = leases_->update(keyOf(a.partition), settings_.node, a.revision);
  if (!rev) {
    // A renewal that went through while its answer was lost leaves the key this node's.
    auto entry = leases_->get(keyOf(a.partition));
    if (!entry) {  // NATS is not answering: the applier stops itself when the key may expire
      renewalFailed_ = true;
      return true;
    }
    if (!*entry || (*entry)->value != settings_.node) {
      Log("cluster: node {{n}} lost partition {{p}} of the record stream: {{e}}", "n", settings_.node, "p",
          a.partition, "e", rev.error());
      return false;
    }
    rev = (*entry)->revision;
  }
  a.revision = *rev;
  a.validUntilMs = asked + (settings_.leaseTime - kLeaseMargin).count();
  return true;
}

bool PartitionOwner::consumingAll() const {
  std::lock_guard lk(heldMu_);
  return std::all_of(held_.begin(), held_.end(), [](const auto& h) { return h.second->consuming || h.second->stop; });
}

bool PartitionOwner::renewing() const {
  int64_t last = lastRenewedMs_.load(std::memory_order_relaxed);
  return last >= 0 && steadyMs() - last < settings_.leaseTime.count();
}

void PartitionOwner::tick(size_t liveNodes) {
  std::lock_guard held(heldMu_);
  renewalFailed_ = false;
  struct Counted {
    PartitionOwner& o;
    ~Counted() {
      o.heldCount_.store(o.held_.size(), std::memory_order_relaxed);
      if (!o.renewalFailed_) o.lastRenewedMs_.store(steadyMs(), std::memory_order_relaxed);
    }
  } counted{*this};
  size_t active = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    Applier& a = *it->second;
    // Given back once all it handed over is acknowledged (or its key has expired meanwhile);
    // lost when another node holds its key now.
    bool gone = a.givingBack ? handBack(a) || steadyMs() >= a.validUntilMs : !renew(a);
    if (gone) {
      // A lost partition's envelopes not acknowledged go to its new holder again.
      halt(a);
      it = held_.erase(it);
      continue;
    }
    if (a.givingBack) (void)renew(a);  // kept until everything handed over is acknowledged
    active += !a.givingBack;
    ++it;
  }
  size_t partitions = static_cast<size_t>(settings_.partitions);
  size_t share = (partitions + std::max<size_t>(1, liveNodes) - 1) / std::max<size_t>(1, liveNodes);
  if (active > share) {
    // The last partition not yet being given back stops now, and goes once its envelopes are in.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->second->givingBack) continue;
      halt(*it->second);
      it->second->givingBack = true;
      break;
    }
  } else {
    // Nodes start looking at different partitions, so that nodes starting together spread them.
    size_t first = std::hash<std::string>{}(settings_.node) % partitions;
    for (size_t i = 0; i < partitions && active < share; ++i) {
      int partition = static_cast<int>((first + i) % partitions);
      if (!held_.contains(partition) && take(partition)) ++active;
    }
  }
}

bool PartitionOwner::take(int partition) {
  auto before = EarlierHolder::MayHaveWritten;
  auto rev = leases_->create(keyOf(partition), settings_.node);
  if (!rev) {
    // A key given back is free; this node's own key from before a restart is taken back at once
    // rather than after it expires.
    auto entry = leases_->get(keyOf(partition));
    if (!entry || !*entry || ((*entry)->value != kFree && (*entry)->value != settings_.node)) return false;
    if ((*entry)->value == kFree) before = EarlierHolder::GaveItBack;
    rev = leases_->update(keyOf(partition), settings_.node, (*entry)->revision);
    if (!rev) return false;
  }
  start(partition, *rev, before);
  return true;
}

void PartitionOwner::start(int partition, uint64_t revision, EarlierHolder before) {
  auto a = std::make_unique<Applier>();
  a->partition = partition;
  a->revision = revision;
  a->before = before;
  a->validUntilMs = steadyMs() + (settings_.leaseTime - kLeaseMargin).count();
  Applier* self = a.get();
  a->thread = std::thread([this, self] {
    platform::nameThisThread("record-apply");
    apply(*self);
  });
  held_[partition] = std::move(a);
  Log("cluster: node {{n}} records partition {{p}} of the record stream", "n", settings_.node, "p", partition);
}

bool PartitionOwner::handBack(Applier& a) {
  if (*a.outstanding > 0) return false;
  if (!a.swept) {
    // The next holder is to sweep what a dead holder left: it takes the key once it expires.
    Log("cluster: node {{n}} leaves partition {{p}} of the record stream to expire: its unfinished replies are "
        "still to be swept", "n", settings_.node, "p", a.partition);
    return true;
  }
  if (auto st = leases_->update(keyOf(a.partition), std::string(kFree), a.revision); !st) {
    Log("cluster: releasing partition {{p}} failed (it expires by itself): {{e}}", "p", a.partition, "e", st.error());
  } else {
    Log("cluster: node {{n}} gave back partition {{p}} of the record stream", "n", settings_.node, "p", a.partition);
  }
  return true;
}

void PartitionOwner::catchUp(std::chrono::steady_clock::time_point deadline) {
  // Asked of the appliers held now and of any the ticking thread starts meanwhile.
  auto allCaughtUp = [this] {
    std::lock_guard lk(heldMu_);
    bool all = true;
    for (auto& [partition, a] : held_) {
      if (!a->catchingUp.exchange(true)) a->caughtUp = false;
      all = all && (a->caughtUp || a->stop);
    }
    return all;
  };
  while (std::chrono::steady_clock::now() < deadline && !allCaughtUp())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void PartitionOwner::release(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lk(heldMu_);
  haltAll();
  // The acknowledgements of what is recorded now reach the stream before the keys are marked
  // free: the next holder then gets only what was never handed over here. Replies still open
  // are not ended: the next holder goes on with them.
  if (!secretary_.Drain(deadline)) Log("cluster: recordings still queued when the partitions were released");
  if (client_.connected()) {
    (void)client_.flush(1000);
    for (auto& [partition, a] : held_)
      if (std::chrono::steady_clock::now() < deadline) (void)handBack(*a);
  }
  held_.clear();
}

bool PartitionOwner::waitForLease(Applier& a) {
  bool logged = false;
  while (!a.stop && steadyMs() >= a.validUntilMs) {
    if (!logged)
      Log("cluster: partition {{p}}: its key could not be renewed in time; applying waits", "p", a.partition);
    logged = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !a.stop;
}

void PartitionOwner::apply(Applier& a) {
  const std::string subject = settings_.subjectPrefix + std::to_string(a.partition);
  std::shared_ptr<nats::PullConsumer> consumer;
  // The stream's last sequence when the consumer was bound: every message of the partition from
  // before has a sequence up to it.
  uint64_t takenAt = 0;
  // The same at the takeover, when the first consumer was bound: the dead holder's backlog ends there.
  std::optional<uint64_t> backlogEnd;
  int failures = 0;
  auto unacknowledged = std::make_shared<Unacknowledged>();
  // What a former holder fetched and did not acknowledge comes again only once its ack wait
  // passes, after messages published later: until the server counts nothing unacknowledged but
  // what this applier holds, what it fetches is gathered here, then handed over in stream order.
  std::map<uint64_t, std::shared_ptr<nats::StreamMessage>> gathered;
  bool gathering = false;
  // After a holder that died, the replies it left unfinished are recorded as stopped once what
  // it left in the stream has been handed over (which may finish some of them), and before
  // anything published after the takeover is: those are this holder's own. The replies are named
  // now, before anything of the partition is applied here: the pieces directories on disk, and
  // the senders of the pieces in the stream's backlog; the stop ends those and no other.
  bool sweepDue = a.before == EarlierHolder::MayHaveWritten;
  a.swept = !sweepDue;
  std::map<std::pair<std::string, std::string>, secretary::Secretary::LeftoverRuns> leftovers;  // by session
  if (sweepDue) {
    const int partitions = settings_.partitions;
    const int mine = a.partition;
    for (auto& runs : secretary_.leftoverRunsOnDisk([partitions, mine](const std::string& channel, const std::string& session) {
           return partitionOf(channel, session, partitions) == mine;
         }))
      leftovers[{runs.channel, runs.session}] = std::move(runs);
  }
  auto sweep = [&] {
    if (!sweepDue) return;
    sweepDue = false;
    size_t n = leftovers.size();
    for (auto& [session, runs] : leftovers) secretary_.stopLeftoverRuns(std::move(runs));
    leftovers.clear();
    a.swept = true;
    if (n > 0) Log("cluster: partition {{p}}: {{n}} sessions with unfinished replies recorded as stopped", "p", a.partition, "n", n);
  };
  // Whether the server counts nothing delivered and unacknowledged but what this applier holds
  // (a message lost on its way comes again later).
  auto allUnacknowledgedHere = [&](const nats::PullConsumer::State& state) {
    return state.unacknowledged <= static_cast<int64_t>(gathered.size()) + *a.outstanding;
  };
  // The backlog is handed over once the server has nothing more of the partition to deliver and
  // counts nothing unacknowledged that was not handed over here.
  auto sweepIfHandedOver = [&] {
    if (!sweepDue) return;
    auto state = consumer->state();
    if (state && state->undelivered == 0 && allUnacknowledgedHere(*state)) sweep();
  };
  // Hands one message over; false when the key may be another node's now.
  auto handOver = [&](const std::shared_ptr<nats::StreamMessage>& m) {
    if (!waitForLease(a)) return false;
    auto envelope = protocol::decodeEnvelope(m->data());
    if (!envelope) {
      Log("cluster: partition {{p}}: message {{s}} of the record stream dropped: {{e}}", "p", a.partition, "s",
          m->sequence(), "e", envelope.error());
      m->ack();
      unacknowledged->remove(m->sequence());
      return true;
    }
    // Published after the takeover: the backlog is all handed over before it.
    if (m->sequence() > *backlogEnd) sweep();
    if (sweepDue && m->sequence() <= *backlogEnd && envelope->payload.type == "chat" &&
        protocol::isStreamPiece(envelope->payload.data)) {
      auto& runs = leftovers[{envelope->channel, envelope->sessionID}];
      runs.channel = envelope->channel;
      runs.session = envelope->sessionID;
      runs.senders.insert(envelope->from);
      runs.writtenMs = std::max(runs.writtenMs, text::unixMillis());
    }
    ++*a.outstanding;
    bool room = recorder_.OnMessage(
        *envelope,
        [m, outstanding = a.outstanding, unacknowledged] {
          m->ack();
          unacknowledged->remove(m->sequence());
          --*outstanding;
        },
        {.deliveries = m->deliveries(), .fromBacklog = m->sequence() <= takenAt, .before = a.before});
    if (!room) waitForRoom(a, envelope->channel, envelope->sessionID, [&] { unacknowledged->stillRecording(); });
    // Delivered in order the first time, this was the backlog's last.
    if (m->sequence() == *backlogEnd) sweep();
    return true;
  };
  while (!a.stop) {
    if (!consumer) {
      auto made = client_.durableConsumer({.stream = settings_.stream,
                                           .durable = "record-" + std::to_string(a.partition),
                                           .subject = subject,
                                           .ackWaitMs = kAckWaitMs,
                                           .maxAckPending = kMaxAckPending});
      // Read after the consumer is bound: whatever it may deliver from before counts.
      auto last = made ? client_.lastSequence(settings_.stream) : Result<uint64_t>(fail(made.error()));
      auto state = last ? (*made)->state() : Result<nats::PullConsumer::State>(fail(last.error()));
      if (!state) {
        if (failures++ == 0)
          Log("cluster: partition {{p}}: cannot read the record stream: {{e}}", "p", a.partition, "e", state.error());
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      consumer = std::move(*made);
      takenAt = *last;
      if (!backlogEnd) backlogEnd = takenAt;
      gathering = !allUnacknowledgedHere(*state);
      if (gathering)
        Log("cluster: partition {{p}}: waiting for the {{n}} envelopes an earlier holder did not acknowledge", "p",
            a.partition, "n", state->unacknowledged - *a.outstanding);
      a.consuming = true;
      failures = 0;
      if (*backlogEnd == 0) sweep();  // the stream never held anything
      if (!gathering) sweepIfHandedOver();
    }
    unacknowledged->stillRecording();
    auto batch = consumer->fetch(kFetchBatch, kFetchWaitMs);
    if (!batch) {
      if (failures++ == 0) Log("cluster: partition {{p}}: fetching failed: {{e}}", "p", a.partition, "e", batch.error());
      if (failures >= kFetchFailuresBeforeRemaking && client_.connected()) {
        consumer.reset();  // what it delivered and was not acknowledged comes again
        for (const auto& [seq, m] : gathered) unacknowledged->remove(seq);
        gathered.clear();
        a.before = EarlierHolder::MayHaveWritten;
      }
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (failures > 0 && !batch->empty()) Log("cluster: partition {{p}}: reading the record stream again", "p", a.partition);
    if (!batch->empty()) failures = 0;
    std::vector<std::shared_ptr<nats::StreamMessage>> ready;
    for (auto& fetched : *batch) {
      std::shared_ptr<nats::StreamMessage> m = std::move(fetched);
      unacknowledged->add(m);
      if (gathering)
        gathered[m->sequence()] = std::move(m);  // a message delivered twice meanwhile is kept once
      else
        ready.push_back(std::move(m));
    }
    if (gathering) {
      auto state = consumer->state();
      if (!state || !allUnacknowledgedHere(*state)) continue;
      gathering = false;
      for (auto& [seq, m] : gathered) ready.push_back(std::move(m));
      gathered.clear();
      Log("cluster: partition {{p}}: what an earlier holder did not acknowledge is here; applying", "p", a.partition);
    }
    // What is fetched and not handed over is delivered again to whoever holds the partition next.
    bool handedOver = std::all_of(ready.begin(), ready.end(), handOver);
    // An empty fetch may only mean the server was slow to deliver: the backlog is over when the
    // consumer says so.
    if (!handedOver) continue;
    sweepIfHandedOver();
    if (a.catchingUp && ready.empty() && *a.outstanding == 0) {
      auto state = consumer->state();
      if (state && state->undelivered == 0 && state->unacknowledged == 0) a.caughtUp = true;
    }
  }
}

void PartitionOwner::waitForRoom(Applier& a, const std::string& channel, const std::string& sessionID,
                                 const std::function<void()>& meanwhile) {
  struct Room {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
  };
  auto room = std::make_shared<Room>();
  recorder_.WhenRoom(channel, sessionID, [room] {
    std::lock_guard lk(room->mu);
    room->ready = true;
    room->cv.notify_one();
  });
  std::unique_lock lk(room->mu);
  while (!room->ready && !a.stop) {
    room->cv.wait_for(lk, std::chrono::milliseconds(100));
    lk.unlock();
    meanwhile();
    lk.lock();
  }
}

}  // namespace halyx::cluster
