// Test support: an in-memory NATS server behind the client interfaces the cluster uses (plain
// subjects, key-value buckets, work-queue streams with durable pull consumers), so that nodes,
// lease takeovers and partition hand-overs run in one process, in milliseconds.
//
// What it keeps of the real server: subjects with "*" and ">" wildcards; delivery on a thread of
// the receiving client, in publish order; bucket revisions from one sequence per bucket, entries
// that expire a bucket's `ttlMs` after they were written, compare-and-swap; a stream's message
// ids seen once, acknowledged messages leaving a work queue, a message not acknowledged within
// the consumer's wait delivered again; deliveries held back on demand. And an outage: while the server is down every call fails
// and connected() is false.
#pragma once

#include <memory>
#include <string>

#include "platform/nats_client.hpp"

namespace halyx::testing {

class FakeNats {
 public:
  FakeNats();
  ~FakeNats();
  FakeNats(const FakeNats&) = delete;
  FakeNats& operator=(const FakeNats&) = delete;

  // A client of this server, as nats::connect gives one.
  std::unique_ptr<nats::Client> connect(const nats::ClientOptions& options = {});
  // Takes the server away (every call of every client fails) or brings it back; clients are told
  // through their onConnectionChange.
  void setDown(bool down);
  // Messages a stream still holds.
  size_t streamMessages(const std::string& stream) const;
  // While held, fetches deliver nothing (each waits out its time), as a server slow to deliver;
  // a consumer's state still counts what waits. `fetchesHeld` tells how many consumers fetched meanwhile.
  void holdDeliveries(bool held);
  size_t fetchesHeld() const;
  // The next write to a key-value bucket is stored, and its caller told it failed (its answer was
  // lost on the way, as a request that times out at the client after the server did it).
  void loseNextWriteAnswer();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halyx::testing
