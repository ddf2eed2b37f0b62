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
  std::string cluster, node, natsUrl;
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
  // store what was published, then lets the secretary record what this node applies and gives
  // its partitions to the other nodes.
  void stop(std::chrono::steady_clock::time_point deadline);
  // Stops every thread here at once (what is unacknowledged goes to the next holder); the
  // connection stays until destruction, for acknowledgements the secretary still sends.
  void halt();

 private:
  struct Pending {
    std::string id, subject, text;  // the envelope's id, and its encoding
    std::function<void()> recorded;
    std::chrono::steady_clock::time_point sentAt;  // zero: to be sent again
    bool everSent = false;  // the client took it once: the stream may have it
  };
  RecordStream(RecordStreamOptions options, secretary::Secretary& secretary)
      : options_(std::move(options)), secretary_(secretary) {}
  void send(uint64_t seq, const std::string& id, const std::string& subject, const std::string& text);
  void published(uint64_t seq, const Status& outcome);  // on a client thread
  // Under mu_: the paused senders to wake when there is room now; wakes a stop waiting for none.
  std::vector<std::function<void()>> sendersWithRoom();
  void resendDue();
  // Hands envelopes the stream cannot take to this node's secretary: `all`, or only those the
  // client never sent (which the stream cannot have).
  void recordHere(bool all);
  void run();

  const RecordStreamOptions options_;
  secretary::Secretary& secretary_;
  std::string subjectPrefix_;
  std::unique_ptr<nats::Client> client_;
  std::unique_ptr<PartitionOwner> owner_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, Pending> pending_;  // in the order handed over
  uint64_t nextSeq_ = 1;
  std::vector<std::function<void()>> waiting_;  // senders paused until there is room
  std::function<size_t()> liveNodes_;
  bool refusing_ = false;  // the stream refused the last attempt; logged once until it accepts again
  bool recordingHere_ = false;  // NATS is unreachable and envelopes are recorded here; logged once
  std::chrono::steady_clock::time_point disconnectedSince_;  // on the thread; zero while connected
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halyx::cluster
