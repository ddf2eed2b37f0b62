// Test support: Debian's nats-server with JetStream, on a free loopback port.
#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace halyx::testing {

class NatsServer {
 public:
  // Serves on a free loopback port, keeping JetStream's files under dir/nats.
  explicit NatsServer(const TempDir& dir);
  // Starts (again) on the same port and store, with more settings in a configuration file when
  // given, and without JetStream when asked (a server whose streams and buckets are gone);
  // false when it does not come up.
  bool start(const std::string& config = {}, bool jetStream = true);
  void kill();
  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  const TempDir& dir_;
  int port_ = freePort();
  std::unique_ptr<Process> process_;
};

}  // namespace halyx::testing
