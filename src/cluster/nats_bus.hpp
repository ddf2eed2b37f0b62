// The bus over NATS: one subject per channel, "halyx.<cluster>.ch.<channel token>", carrying the
// already-encoded WebSocket text; whom it is for travels in headers. A node following every
// channel has one subscription, "halyx.<cluster>.ch.*", instead of one per channel.
//
// Publishing never touches the NATS client on the caller's thread: the delivery goes into a
// bounded lock-free queue that one publisher thread drains in batches, so the I/O threads never
// wait on the client's connection lock. Order is kept: what one thread publishes goes out in the
// order it was published. Deliveries of one channel that follow each other in a batch (an
// agent's streamed pieces) go out as one message, a pack, when every node reads packs: one
// message for the NATS server, the client's threads and the receiving node to handle instead
// of one per delivery.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/lockfree/queue.hpp>

#include "cluster/bus.hpp"
#include "platform/nats_client.hpp"

namespace halyx::cluster {

class NatsBus final : public Bus {
 public:
  // The client must not echo what it publishes to its own subscriptions.
  // `packsRead` tells whether every node reads packs (none of an earlier version runs); without
  // it nothing is packed.
  NatsBus(nats::Client& client, const std::string& clusterName, Receiver receiver,
          std::function<bool()> packsRead = {});
  ~NatsBus() override;

  void publish(const std::string& channel, const std::string& text, const Audience& audience) override;
  void follow(const std::string& channel) override;
  void unfollow(const std::string& channel) override;
  void followAll(bool all) override;
  void drain(std::chrono::milliseconds limit) override;

  // Deliveries the queue can hold; past it they are dropped (and said so) until there is room.
  static constexpr size_t kQueueLimit = 32768;

 private:
  struct Outgoing {
    std::string channel, text;
    Audience audience;
  };
  // A pack holds at most this many bytes; a delivery as large goes alone.
  static constexpr size_t kPackBytes = 64 * 1024;
  std::string subjectOf(const std::string& channel) const;
  void subscribeLocked(const std::string& channel);  // with mu_ held
  void run();  // the publisher thread
  // Publishes batch[0..n), packing runs of one channel when every node reads packs.
  void publishBatch(Outgoing* const* batch, size_t n);
  void sent(const Status& st, const std::string& subject);
  // Hands what came in a message of the channel to the receiver: one delivery, or each of a pack.
  void received(const std::string& channel, const nats::Received& m);

  nats::Client& client_;
  const std::string prefix_;
  Receiver receiver_;
  std::function<bool()> packsRead_;
  std::atomic<bool> failing_{false};  // the last publish failed
  std::atomic<bool> full_{false};     // the last publish found the queue full
  std::atomic<bool> unreadable_{false};  // a pack that could not be read was logged

  boost::lockfree::queue<Outgoing*, boost::lockfree::fixed_sized<true>> queue_{kQueueLimit};
  std::atomic<uint32_t> signal_{0};     // bumped to wake the publisher thread
  std::atomic<bool> idle_{false};       // the publisher thread is about to wait, or waits
  std::atomic<uint64_t> queued_{0}, published_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  std::mutex mu_;
  std::set<std::string> wanted_;  // channels followed, by their own subscription unless all are
  std::unordered_map<std::string, std::unique_ptr<nats::Subscription>> followed_;
  std::unique_ptr<nats::Subscription> all_;  // while every channel is followed
};

}  // namespace halyx::cluster
