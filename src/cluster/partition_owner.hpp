// Which partitions of the record stream this node applies. Each partition is held through a key
// of a key-value bucket whose entries expire, renewed on every tick: a node that dies loses its
// partitions once their keys expire, and the survivors take them. A node takes free partitions up
// to its share (the partitions over the live nodes, rounded up) and gives one back per tick while
// it holds more. Holding a partition means fetching it from its durable consumer, which lives as
// long as the stream: what a former holder fetched and did not acknowledge is delivered again
// once its ack wait passes, and a new holder gathers those before it hands anything over, so the
// partition is applied in stream order. A holder tells the server now and then that what it
// fetched is still being recorded, so that a short ack wait delivers nothing twice meanwhile.
//
// A holder hands nothing over once its key may have expired (it could not renew it in time): the
// key may be another node's by then. A partition is given back (its key marked free) only once
// everything handed over from it is recorded and acknowledged, and the replies a dead holder left
// unfinished are swept; the next holder then knows that nothing it gets was recorded in part.
// Otherwise its key is left to expire, and the next holder treats it as after a holder that died:
// everything up to the stream's last message when the partition is taken counts as perhaps
// recorded already. Replies still streamed at a clean stop stay open: the next holder goes on with
// them from their pieces on disk and the rest in the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/dedupe_recorder.hpp"
#include "core/error.hpp"
#include "platform/nats_client.hpp"
#include "secretary/secretary.hpp"

namespace halyx::cluster {

struct PartitionSettings {
  std::string node;
  std::string bucket;         // the key-value bucket of the partitions' holders
  std::string stream;         // the record stream
  std::string subjectPrefix;  // a partition's subject is this and its number
  int partitions = 8;
  int replicas = 1;  // copies of the bucket the NATS servers keep
  // How long a holder's key outlives its last renewal: a dead node's partitions are taken after it.
  std::chrono::milliseconds leaseTime{3000};
};

class PartitionOwner {
 public:
  static Result<std::unique_ptr<PartitionOwner>> open(nats::Client& client, PartitionSettings settings,
                                                      secretary::Secretary& secretary);
  ~PartitionOwner();

  // Renews the partitions held, takes free ones up to this node's share of `liveNodes`, and
  // gives one back when holding more. Waits on the NATS server: never on an I/O thread.
  void tick(size_t liveNodes);
  // Lets every applier go on until it has handed over all its partition holds now (or the
  // deadline passes): at a clean stop, what this node's own members said last is recorded here.
  void catchUp(std::chrono::steady_clock::time_point deadline);
  // Stops applying, waits (until the deadline) for the secretary to record what it was handed,
  // and marks every partition whose envelopes are all acknowledged free for the other nodes.
  void release(std::chrono::steady_clock::time_point deadline);
  // Stops applying at once, keeping the partitions until their keys expire.
  void halt();
  // Partitions held now (for /metrics), and whether every key held was renewed within the last
  // lease time (for /ready): false while NATS does not answer the renewals.
  size_t heldCount() const { return heldCount_.load(std::memory_order_relaxed); }
  bool renewing() const;
  // Whether every partition held has its consumer: whatever the stream stores from now on comes
  // after the takeover of its partition. Used by the ticking thread.
  bool consumingAll() const;

 private:
  // One held partition, applied by a thread of its own.
  struct Applier {
    int partition = 0;
    uint64_t revision = 0;                 // of its key, as this node last wrote it
    std::atomic<int64_t> validUntilMs{0};  // steady clock: until then the key is surely still this node's
    // What the envelopes up to the stream's last message at the takeover may be: recorded in
    // part (after a holder that died) or not at all (after a clean handover).
    EarlierHolder before = EarlierHolder::MayHaveWritten;
    // Envelopes handed to the secretary and not yet acknowledged; outlives the applier.
    std::shared_ptr<std::atomic<int64_t>> outstanding = std::make_shared<std::atomic<int64_t>>(0);
    std::atomic<bool> stop{false};
    std::atomic<bool> consuming{false};  // its first consumer is made
    std::atomic<bool> swept{false};      // no reply a dead holder left is still to be swept
    std::atomic<bool> catchingUp{false}, caughtUp{false};  // see catchUp
    bool givingBack = false;  // stopped; its key is handed back once `outstanding` is 0
    std::thread thread;
  };
  PartitionOwner(nats::Client& client, PartitionSettings settings, secretary::Secretary& secretary,
                 std::unique_ptr<nats::KvBucket> leases)
      : client_(client),
        settings_(std::move(settings)),
        secretary_(secretary),
        recorder_(secretary),
        leases_(std::move(leases)) {}
  std::string keyOf(int partition) const { return "p" + std::to_string(partition); }
  // Renews the partition's key; false when it is another node's now.
  bool renew(Applier& a);
  bool take(int partition);
  void start(int partition, uint64_t revision, EarlierHolder before);
  void halt(Applier& a);
  void haltAll();  // under heldMu_
  // Once everything handed over is acknowledged: marks the key free, or leaves it to expire when
  // the sweep after a dead holder is still due. False while something is not acknowledged.
  bool handBack(Applier& a);
  void apply(Applier& a);
  // Waits while the key may have expired; false when the applier is stopped meanwhile.
  bool waitForLease(Applier& a);
  // Waits until the secretary has room for the session again, or the applier is stopped;
  // `meanwhile` is called now and then.
  void waitForRoom(Applier& a, const std::string& channel, const std::string& sessionID,
                   const std::function<void()>& meanwhile);

  nats::Client& client_;
  const PartitionSettings settings_;
  secretary::Secretary& secretary_;  // for the sweep of leftovers and the drain at the release
  DedupeRecorder recorder_;          // what is applied is handed over through it
  std::unique_ptr<nats::KvBucket> leases_;
  // By partition; changed by the ticking thread, looked at by a stop's catch-up meanwhile.
  mutable std::mutex heldMu_;
  std::map<int, std::unique_ptr<Applier>> held_;
  std::atomic<size_t> heldCount_{0};
  bool renewalFailed_ = false;                 // in this tick; used by the ticking thread only
  std::atomic<int64_t> lastRenewedMs_{-1};     // steady clock: end of the last tick that renewed all
};

}  // namespace halyx::cluster
