#include "cluster/partition_owner.hpp"

#include <condition_variable>
#include <functional>

#include "foundation/logger/log.hpp"
#include "platform/thread_name.hpp"
#include "protocol/envelope.hpp"
#include "secretary/secretary.hpp"

namespace halyx::cluster {

namespace {

// Envelopes fetched at once, and how long a fetch waits for the first: a stop is noticed by then.
constexpr int kFetchBatch = 256;
constexpr int64_t kFetchWaitMs = 500;
// A message not acknowledged this long after its delivery goes to the holder again; recording
// acknowledges within a batch window, unless the disk stalls.
constexpr int64_t kAckWaitMs = 30'000;
// Envelopes delivered and not yet recorded per partition: the secretary's own queue bounds it first.
constexpr int64_t kMaxAckPending = 16384;
constexpr auto kRetryPause = std::chrono::milliseconds(250);

}  // namespace

Result<std::unique_ptr<PartitionOwner>> PartitionOwner::open(nats::Client& client, PartitionSettings settings,
                                                             secretary::Secretary& secretary) {
  auto leases = client.keyValue(settings.bucket, {.history = 1, .ttlMs = settings.leaseTime.count()});
  if (!leases) return fail(leases.error());
  return std::unique_ptr<PartitionOwner>(new PartitionOwner(client, std::move(settings), secretary, std::move(*leases)));
}

PartitionOwner::~PartitionOwner() { halt(); }

void PartitionOwner::halt() {
  for (auto& [partition, a] : held_) halt(*a);
}

std::vector<int> PartitionOwner::held() const {
  std::lock_guard lk(viewMu_);
  return heldView_;
}

void PartitionOwner::tick(size_t liveNodes) {
  for (auto it = held_.begin(); it != held_.end();) {
    auto rev = leases_->update(keyOf(it->first), settings_.node, it->second->revision);
    if (rev) {
      it->second->revision = *rev;
      ++it;
      continue;
    }
    // Its key expired and another node took it (this one was cut off for longer than a lease):
    // what this node delivered and did not acknowledge goes to the new holder again.
    Log("cluster: node {{n}} lost partition {{p}} of the record stream: {{e}}", "n", settings_.node, "p", it->first,
        "e", rev.error());
    halt(*it->second);
    it = held_.erase(it);
  }
  size_t partitions = static_cast<size_t>(settings_.partitions);
  size_t share = (partitions + std::max<size_t>(1, liveNodes) - 1) / std::max<size_t>(1, liveNodes);
  if (held_.size() > share) {
    giveBack(std::prev(held_.end())->first, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  } else {
    // Nodes start looking at different partitions, so that nodes starting together spread them.
    size_t first = std::hash<std::string>{}(settings_.node) % partitions;
    for (size_t i = 0; i < partitions && held_.size() < share; ++i) {
      int partition = static_cast<int>((first + i) % partitions);
      if (!held_.contains(partition)) take(partition);
    }
  }
  std::lock_guard lk(viewMu_);
  heldView_.clear();
  for (const auto& [partition, a] : held_) heldView_.push_back(partition);
}

bool PartitionOwner::take(int partition) {
  auto rev = leases_->create(keyOf(partition), settings_.node);
  if (!rev) {
    // This node's own key from before a restart is taken back at once rather than after it expires.
    auto entry = leases_->get(keyOf(partition));
    if (!entry || !*entry || (*entry)->value != settings_.node) return false;
    rev = leases_->update(keyOf(partition), settings_.node, (*entry)->revision);
    if (!rev) return false;
  }
  start(partition, *rev);
  return true;
}

void PartitionOwner::start(int partition, uint64_t revision) {
  auto a = std::make_unique<Applier>();
  a->partition = partition;
  a->revision = revision;
  Applier* self = a.get();
  a->thread = std::thread([this, self] {
    platform::nameThisThread("record-apply");
    apply(*self);
  });
  held_[partition] = std::move(a);
  Log("cluster: node {{n}} records partition {{p}} of the record stream", "n", settings_.node, "p", partition);
}

void PartitionOwner::halt(Applier& a) {
  a.stop = true;
  if (a.thread.joinable()) a.thread.join();
}

void PartitionOwner::giveBack(int partition, std::chrono::steady_clock::time_point deadline) {
  auto it = held_.find(partition);
  if (it == held_.end()) return;
  halt(*it->second);
  // Whatever is still unacknowledged goes to the next holder again, and is recorded once.
  (void)secretary_.Drain(deadline);
  (void)client_.flush(1000);
  if (auto st = leases_->eraseIf(keyOf(partition), it->second->revision); !st)
    Log("cluster: releasing partition {{p}} failed (it expires by itself): {{e}}", "p", partition, "e", st.error());
  else
    Log("cluster: node {{n}} gave back partition {{p}} of the record stream", "n", settings_.node, "p", partition);
  held_.erase(it);
}

void PartitionOwner::release(std::chrono::steady_clock::time_point deadline) {
  halt();
  // The acknowledgements of what is recorded now reach the stream before the keys go: the next
  // holder then gets only what was never recorded here.
  if (!secretary_.Drain(deadline)) Log("cluster: recordings still queued when the partitions were released");
  if (client_.connected()) {
    (void)client_.flush(1000);
    for (auto& [partition, a] : held_)
      if (std::chrono::steady_clock::now() < deadline) (void)leases_->eraseIf(keyOf(partition), a->revision);
  }
  held_.clear();
  std::lock_guard lk(viewMu_);
  heldView_.clear();
}

void PartitionOwner::apply(Applier& a) {
  const std::string subject = settings_.subjectPrefix + std::to_string(a.partition);
  std::unique_ptr<nats::PullConsumer> consumer;
  uint64_t replayedUpTo = 0;
  bool failing = false;
  while (!a.stop) {
    if (!consumer) {
      auto last = client_.lastSequence(settings_.stream, subject);
      auto made = last ? client_.freshConsumer({.stream = settings_.stream,
                                                 .durable = "record-" + std::to_string(a.partition),
                                                 .subject = subject,
                                                 .ackWaitMs = kAckWaitMs,
                                                 .maxAckPending = kMaxAckPending})
                       : Result<std::unique_ptr<nats::PullConsumer>>(fail(last.error()));
      if (!made) {
        if (!failing) Log("cluster: partition {{p}}: cannot read the record stream: {{e}}", "p", a.partition, "e", made.error());
        failing = true;
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      consumer = std::move(*made);
      replayedUpTo = *last;
    }
    auto batch = consumer->fetch(kFetchBatch, kFetchWaitMs);
    if (!batch) {
      if (!failing) Log("cluster: partition {{p}}: fetching failed: {{e}}", "p", a.partition, "e", batch.error());
      failing = true;
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (failing && !batch->empty()) Log("cluster: partition {{p}}: reading the record stream again", "p", a.partition);
    if (!batch->empty()) failing = false;
    for (auto& fetched : *batch) {
      std::shared_ptr<nats::StreamMessage> m = std::move(fetched);
      auto envelope = protocol::decodeEnvelope(m->data());
      if (!envelope) {
        Log("cluster: partition {{p}}: message {{s}} of the record stream dropped: {{e}}", "p", a.partition, "s",
            m->sequence(), "e", envelope.error());
        m->ack();
        continue;
      }
      auto repeats = m->sequence() <= replayedUpTo || m->deliveries() > 1 ? secretary::Repeats::Likely
                                                                          : secretary::Repeats::Possible;
      if (!secretary_.OnMessage(*envelope, [m] { m->ack(); }, repeats))
        waitForRoom(a, envelope->channel, envelope->sessionID);
    }
  }
}

void PartitionOwner::waitForRoom(Applier& a, const std::string& channel, const std::string& sessionID) {
  struct Room {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
  };
  auto room = std::make_shared<Room>();
  secretary_.WhenRoom(channel, sessionID, [room] {
    std::lock_guard lk(room->mu);
    room->ready = true;
    room->cv.notify_one();
  });
  std::unique_lock lk(room->mu);
  while (!room->ready && !a.stop) room->cv.wait_for(lk, std::chrono::milliseconds(100));
}

}  // namespace halyx::cluster
