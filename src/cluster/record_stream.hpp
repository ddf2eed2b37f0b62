// Recording through a JetStream stream partitioned by session, for a node of a cluster. What the
// hub hands over for recording is published to its session's partition (the envelope's id is
// the message id, so a retry is stored once) and counts as accepted once the stream has stored
// it; each partition is applied in order by the one node that holds it, through that node's
// secretary. Nothing here waits on an I/O thread: publishing only queues, acknowledgements
// arrive on the NATS client's threads, and retries and partitions are looked after by a thread
// of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/partition_owner.hpp"
#include "platform/nats_client.hpp"
#include "secretary/recorder.hpp"

namespace halyx::secretary {
class Secretary;
}

namespace halyx::cluster {

struct RecordStreamOptions {
  std::string cluster, node;
  std::vector<std::string> natsUrls;  // one server, or the servers of a NATS cluster
  int partitions = 8;
  // Envelopes published and not yet stored by the stream; past it the senders pause.
  size_t inFlightLimit = 16384;
  // How often the partitions held are renewed, and how long a dead node's partitions stay its.
  std::chrono::milliseconds renewEvery{1000};
  std::chrono::milliseconds leaseTime{3000};
};

// The partition of a session: the same on every node and every build.
int partitionOf(const std::string& channel, const std::string& sessionID, int partitions);

class RecordStream final : public secretary::Recorder {
 public:
  // Connects, makes the stream and starts looking after the partitions.
  static Result<std::unique_ptr<RecordStream>> start(const RecordStreamOptions& options,
                                                     secretary::Secretary& secretary);
  ~RecordStream() override;

  bool OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded = {}) override;
  void WhenRoom(const std::string& channel, const std::string& sessionID, std::function<void()> ready) override;
  // Starts looking after retries and partitions, once the node is wired: `liveNodes` tells how
  // many nodes share the partitions.
  void begin(std::function<size_t()> liveNodes);
  // A clean stop, once nothing more is handed over: waits (until the deadline) for the stream to
  // store what was published and for this node's partitions to be applied up to it, then lets
  // the secretary record what this node applies and gives its partitions to the other nodes.
  void stop(std::chrono::steady_clock::time_point deadline);
  // Stops every thread here at once (what is unacknowledged goes to the next holder); the
  // connection stays until destruction, for acknowledgements the secretary still sends.
  void halt();
  // For /ready and /metrics: the stream's connection to NATS, the renewals of this node's
  // partition keys, and how many partitions it holds.
  bool connected() const;
  bool renewing() const;
  size_t partitionsHeld() const;

 private:
  struct Pending {
    std::string id, text;  // the envelope's id, and its encoding
    std::function<void()> recorded;
    std::chrono::steady_clock::time_point sentAt;  // of the attempt out; zero while none is
  };
  // A partition's envelopes go out in the order handed over. Once an attempt fails, nothing
  // later goes out until the first envelope not stored is stored again: a server that went away
  // stored a prefix of what it was sent, so sending the rest again in order keeps the order.
  struct Partition {
    std::string subject;
    std::mutex sending;  // held while an envelope takes its place in the order and is published
    std::map<uint64_t, Pending> pending;  // under mu_, by order of hand-over
    size_t out = 0;                       // attempts neither stored nor failed
    bool held = false;                    // an attempt failed: what follows waits
    uint64_t probe = 0;                   // sent alone, to learn the stream stores again
    bool resume = false;                  // the probe was stored: the rest goes out
    int refusals = 0;                     // of the probe in a row, while connected
    std::chrono::steady_clock::time_point probeAfter;
  };
  RecordStream(RecordStreamOptions options, secretary::Secretary& secretary)
      : options_(std::move(options)), secretary_(secretary) {}
  void publish(int partition, uint64_t seq, const std::string& id, const std::string& text);
  void published(int partition, uint64_t seq, const Status& outcome);  // on a client thread
  // Under mu_: the paused senders to wake when there is room now; wakes a stop waiting for none.
  std::vector<std::function<void()>> sendersWithRoom();
  // On the thread: probes held partitions, sends the rest of those that store again, and counts
  // an attempt never answered as failed.
  void lookAfterHeld();
  // Hands envelopes the stream did not store to this node's secretary, in order.
  void recordHere(std::vector<Pending> taken);
  // Under mu_: lets out what waited for the gate, in order.
  void openGate();
  void run();

  const RecordStreamOptions options_;
  secretary::Secretary& secretary_;
  std::unique_ptr<nats::Client> client_;
  std::unique_ptr<PartitionOwner> owner_;
  std::vector<std::unique_ptr<Partition>> parts_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  size_t pendingCount_ = 0;  // over every partition
  uint64_t nextSeq_ = 1;
  std::vector<std::function<void()>> waiting_;  // senders paused until there is room
  std::function<size_t()> liveNodes_;
  // Nothing goes out until this node has taken the partitions it can take at its start, each with
  // its consumer made (or for at most a few seconds): published before, what it routes would be
  // in the backlog of its own takeover and counted as a dead holder's unfinished replies.
  bool gated_ = true;
  std::chrono::steady_clock::time_point gateUntil_;
  bool refusing_ = false;  // the stream refused the last attempt; logged once until it accepts again
  bool wake_ = false;      // a partition may go on: the thread looks at once
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halyx::cluster
