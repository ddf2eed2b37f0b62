// Which partitions of the record stream this node applies. Each partition is held through a key
// of a key-value bucket whose entries expire, renewed on every tick: a node that dies loses its
// partitions once their keys expire, and the survivors take them. A node takes free partitions up
// to its share (the partitions over the live nodes, rounded up) and gives one back per tick while
// it holds more. Holding a partition means fetching it from its durable consumer, made afresh on
// taking it, so that what the former holder had not acknowledged is delivered again; everything
// up to the stream's last message at that moment counts as perhaps recorded already.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/nats_client.hpp"

namespace halyx::secretary {
class Secretary;
}

namespace halyx::cluster {

struct PartitionSettings {
  std::string node;
  std::string bucket;         // the key-value bucket of the partitions' holders
  std::string stream;         // the record stream
  std::string subjectPrefix;  // a partition's subject is this and its number
  int partitions = 8;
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
  // Stops applying, waits (until the deadline) for the secretary to record what it was handed,
  // and releases every partition for the other nodes.
  void release(std::chrono::steady_clock::time_point deadline);
  // Stops applying at once, keeping the partitions until their keys expire.
  void halt();
  std::vector<int> held() const;

 private:
  // One held partition, applied by a thread of its own.
  struct Applier {
    int partition = 0;
    uint64_t revision = 0;  // of its key, as this node last wrote it
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  PartitionOwner(nats::Client& client, PartitionSettings settings, secretary::Secretary& secretary,
                 std::unique_ptr<nats::KvBucket> leases)
      : client_(client), settings_(std::move(settings)), secretary_(secretary), leases_(std::move(leases)) {}
  std::string keyOf(int partition) const { return "p" + std::to_string(partition); }
  bool take(int partition);
  void start(int partition, uint64_t revision);
  void halt(Applier& a);
  // Stops applying the partition, lets what it handed over be recorded, and frees its key.
  void giveBack(int partition, std::chrono::steady_clock::time_point deadline);
  void apply(Applier& a);
  // Waits until the secretary has room for the session again, or the applier is stopped.
  void waitForRoom(Applier& a, const std::string& channel, const std::string& sessionID);

  nats::Client& client_;
  const PartitionSettings settings_;
  secretary::Secretary& secretary_;
  std::unique_ptr<nats::KvBucket> leases_;
  std::map<int, std::unique_ptr<Applier>> held_;  // by partition; used by the ticking thread only
  std::vector<int> heldView_;                     // a copy for held(), under viewMu_
  mutable std::mutex viewMu_;
};

}  // namespace halyx::cluster
