// The bus over NATS: one subject per channel, "halyx.<cluster>.ch.<channel token>", carrying the
// already-encoded WebSocket text; whom it is for travels in headers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cluster/bus.hpp"
#include "platform/nats_client.hpp"

namespace halyx::cluster {

class NatsBus final : public Bus {
 public:
  // The client must not echo what it publishes to its own subscriptions.
  NatsBus(nats::Client& client, const std::string& clusterName, Receiver receiver);

  void publish(const std::string& channel, const std::string& text, const Audience& audience) override;
  void follow(const std::string& channel) override;
  void unfollow(const std::string& channel) override;

 private:
  std::string subjectOf(const std::string& channel) const;

  nats::Client& client_;
  const std::string prefix_;
  Receiver receiver_;
  std::atomic<bool> failing_{false};  // the last publish failed
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<nats::Subscription>> followed_;
};

}  // namespace halyx::cluster
