// The keep-alive of one connection: a ping after each quiet interval, and a close when its pong
// does not come in time. Callbacks on one timer rather than a task, so it costs little while idle.
// Everything runs on the connection's executor (its strand, or the only I/O thread); the reader
// reports pongs through pongReceived.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "hub/connection.hpp"

namespace halyx {

class KeepAlive : public std::enable_shared_from_this<KeepAlive> {
 public:
  KeepAlive(const std::shared_ptr<Connection>& c, std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

  void start();
  void stop();
  void pongReceived(std::string_view payload);

 private:
  void waitInterval();
  void ping();

  std::weak_ptr<Connection> conn_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds interval_, timeout_;
  std::string expected_;  // payload of the ping waiting for its pong
  uint64_t counter_ = 0;
  bool awaitingPong_ = false;
  bool stopped_ = false;
};

}  // namespace halyx
