// A small layer over the NATS C client: one connection that reconnects by itself, publishing
// with headers, subscriptions whose handlers run on the client's delivery threads, JetStream
// key-value buckets (put, compare-and-swap, delete, watch) and JetStream streams (publishing with
// an acknowledgement, durable pull consumers). Nothing else includes the C client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace halyx::nats {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A received message; valid only while its handler runs.
class Received {
 public:
  virtual ~Received() = default;
  virtual std::string_view subject() const = 0;
  virtual std::string_view data() const = 0;
  // The header's first value, or none.
  virtual std::optional<std::string_view> header(const char* key) const = 0;
};
using Handler = std::function<void(const Received&)>;

// Unsubscribes when destroyed.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

struct KvEntry {
  std::string key;
  std::string value;
  uint64_t revision = 0;
  bool deleted = false;  // a delete or purge marker
};

// Stops its watch (and joins the thread that reads it) when destroyed.
class KvWatch {
 public:
  virtual ~KvWatch() = default;
};

class KvBucket {
 public:
  virtual ~KvBucket() = default;
  virtual Result<uint64_t> put(const std::string& key, std::string_view value) = 0;
  // Fails when the key holds a value.
  virtual Result<uint64_t> create(const std::string& key, std::string_view value) = 0;
  // Compare-and-swap: fails unless the key's latest revision is `last`.
  virtual Result<uint64_t> update(const std::string& key, std::string_view value, uint64_t last) = 0;
  // The key's latest entry; none when it was never written or is deleted.
  virtual Result<std::optional<KvEntry>> get(const std::string& key) = 0;
  virtual Status erase(const std::string& key) = 0;
  // Deletes the key only if its latest revision is `last`.
  virtual Status eraseIf(const std::string& key, uint64_t last) = 0;
  // Every key's latest entry, then each change as it happens, on a thread of its own; `ready` is
  // called once the existing entries have been passed on.
  virtual Result<std::unique_ptr<KvWatch>> watchAll(std::function<void(const KvEntry&)> onEntry,
                                                    std::function<void()> ready) = 0;
};

// A message fetched from a stream through a pull consumer; acknowledged at most once, from any thread.
class StreamMessage {
 public:
  virtual ~StreamMessage() = default;
  virtual std::string_view data() const = 0;
  virtual uint64_t sequence() const = 0;    // its place in the stream
  virtual uint64_t deliveries() const = 0;  // 1 the first time it is delivered
  virtual void ack() = 0;
  // Tells the server it is still being worked on: not delivered again for another ack wait.
  virtual void inProgress() = 0;
};

// A durable consumer of one subject of a stream, fetched from by one thread.
class PullConsumer {
 public:
  virtual ~PullConsumer() = default;
  // Up to `batch` messages, waiting at most `timeoutMs` for the first; none when nothing came.
  virtual Result<std::vector<std::unique_ptr<StreamMessage>>> fetch(int batch, int64_t timeoutMs) = 0;
  // What the server counts for it: messages on its subject not delivered yet, and messages
  // delivered and not acknowledged.
  struct State {
    uint64_t undelivered = 0;
    int64_t unacknowledged = 0;
  };
  virtual Result<State> state() = 0;
};

struct StreamOptions {
  std::string name;
  std::vector<std::string> subjects;
  // A message leaves the stream once its consumer has acknowledged it.
  bool workQueue = true;
  int64_t duplicateWindowMs = 120'000;  // a message id seen within this window is stored once
  int replicas = 1;  // servers of a NATS cluster holding a copy; a stream that exists keeps its own
};

struct ConsumerOptions {
  std::string stream, durable, subject;
  int64_t ackWaitMs = 30'000;  // a message not acknowledged by then is delivered again
  int64_t maxAckPending = 8192;
};

// The outcome of publishing to a stream: stored (perhaps earlier, under the same id) or not.
using StreamPublished = std::function<void(const Status&)>;

struct ClientOptions {
  // One server, or the servers of a NATS cluster: the client connects to any of them and, when
  // that connection is lost, to any other.
  std::vector<std::string> servers;
  std::string name;     // shown by the server for this connection
  bool noEcho = false;  // what this connection publishes is not delivered to its own subscriptions
  // Publishing fails at once while the connection is lost, instead of being kept for the
  // reconnection: the caller knows what never left.
  bool failWhileDisconnected = false;
  // Called (on a client thread) when the connection is lost and when it is back.
  std::function<void(bool connected)> onConnectionChange;
};

struct BucketOptions {
  int history = 1;
  int64_t ttlMs = 0;  // 0: entries never expire
  int replicas = 1;   // servers of a NATS cluster holding a copy; a bucket that exists keeps its own
};

class Client {
 public:
  virtual ~Client() = default;
  // Never waits for the server: the message is buffered and sent by the client's own thread.
  virtual Status publish(const std::string& subject, std::string_view data, const Headers& headers = {}) = 0;
  virtual Result<std::unique_ptr<Subscription>> subscribe(const std::string& subject, Handler handler) = 0;
  // Opens the bucket, creating it when it does not exist; tried again for a while when JetStream
  // does not answer yet (a NATS cluster that is starting).
  virtual Result<std::unique_ptr<KvBucket>> keyValue(const std::string& bucket, const BucketOptions& options) = 0;
  // Waits until the server has seen everything published so far.
  virtual Status flush(int64_t timeoutMs) = 0;
  virtual bool connected() const = 0;
  // The server connected to now, as logs show it; empty while there is none.
  virtual std::string connectedServer() const = 0;

  // Creates the stream, or leaves it as it is when it exists; tried again for a while when
  // JetStream does not answer yet.
  virtual Status ensureStream(const StreamOptions& options) = 0;
  // Never waits for the server: `done` is called once the stream has stored the message, or
  // refused it, on a client thread. A message id the stream has seen is not stored again.
  virtual Status publishToStream(const std::string& subject, std::string_view data, const std::string& msgId,
                                 StreamPublished done) = 0;
  // The last sequence the stream has given a message, on any of its subjects (it stays when the
  // message is removed); 0 when it never stored one.
  virtual Result<uint64_t> lastSequence(const std::string& stream) = 0;
  // The durable consumer, made when it does not exist yet (and its ack wait and pending bound
  // brought to the options' when it does). It is never deleted: on a work-queue stream the
  // server drops messages delivered and not acknowledged when their consumer goes. What a
  // former owner fetched and did not acknowledge is delivered again once its ack wait passes.
  virtual Result<std::unique_ptr<PullConsumer>> durableConsumer(const ConsumerOptions& options) = 0;
};

// The URL as logs and errors show it: credentials in it ("nats://user:password@host") are not.
std::string withoutCredentials(const std::string& url);
// A list of servers as logs show it: "nats://a:4222, nats://b:4222", without credentials.
std::string shownServers(const std::vector<std::string>& servers);

// Connects, retrying for up to `connectWaitMs`; once connected it reconnects for ever.
Result<std::unique_ptr<Client>> connect(const ClientOptions& options, int64_t connectWaitMs = 10'000);

}  // namespace halyx::nats
