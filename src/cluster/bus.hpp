// The live path between nodes: what one node delivered in a channel reaches the other nodes
// that have members there, each of which delivers it to its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "hub/cluster_link.hpp"

namespace halyx::cluster {

class Bus {
 public:
  // Called for what another node sent in a channel this node follows.
  using Receiver = std::function<void(const std::string& channel, SharedText text, Audience audience)>;
  virtual ~Bus() = default;
  // Once per delivery however many nodes receive it; never back to this node. Never waits.
  virtual void publish(const std::string& channel, const std::string& text, const Audience& audience) = 0;
  // Receiving a channel's deliveries starts and stops with this node's membership there.
  virtual void follow(const std::string& channel) = 0;
  virtual void unfollow(const std::string& channel) = 0;
  // Receiving every channel's deliveries (a node with agents, which are pulled into every human's
  // channel), or again only those followed.
  virtual void followAll(bool all) = 0;
  // Waits (up to the time limit) until what was published so far has gone to the server.
  virtual void drain(std::chrono::milliseconds limit) = 0;
};

}  // namespace halyx::cluster
