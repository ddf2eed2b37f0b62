// Test support: three (or more) Debian nats-servers joined in one JetStream cluster, each with its
// own store under dir/nats-<i>. On loopback ports by default; on hosts of the test's own (network
// namespaces) when each server is given one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "support/process.hpp"

namespace halyx::testing {

// Where one server runs: its address as the others and the nodes reach it, and the network
// namespace it runs in (none: the test's own).
struct NatsHost {
  std::string address = "127.0.0.1";
  std::string netns;
};

class NatsCluster {
 public:
  // `hosts` empty: three servers on loopback.
  explicit NatsCluster(const TempDir& dir, std::vector<NatsHost> hosts = {});
  ~NatsCluster();
  // Starts every server and waits until JetStream has a leader and every server is current with
  // it; false when that does not happen.
  bool start();
  // Starts every server without waiting for them to form the cluster (as when every host boots
  // at once); false when one ends at once.
  bool launchAll();
  // Starts server i (again, with its store), and waits until it is current with JetStream's leader.
  bool start(size_t i);
  void kill(size_t i);  // kill -9
  // What server i answers about its health now, for a failure's message.
  std::string health(size_t i) const;
  // The server leading the stream (its copies follow that one), as the running servers report it.
  std::optional<size_t> leaderOf(const std::string& stream) const;
  // How many copies of the stream the servers keep (a bucket "b" is the stream "KV_b"); 0 if none.
  int copiesOf(const std::string& stream) const;
  size_t size() const { return servers_.size(); }
  std::string url(size_t i) const;
  std::vector<std::string> urls() const;
  // The cluster section's nats_url: a YAML list of every server.
  std::string urlList() const;

 private:
  struct Server {
    NatsHost host;
    int clientPort = freePort(), routePort = freePort(), monitorPort = freePort();
    std::unique_ptr<Process> process;
  };
  // The stream's entry in a running server's JetStream report; null when none has it.
  boost::json::value streamDetail(const std::string& stream) const;
  bool launch(size_t i);
  bool healthy(size_t i, bool everyCopy) const;
  std::string configOf(size_t i) const;

  const TempDir& dir_;
  // A cluster name of this test's own: a server of a test running beside it never joins.
  std::string name_;
  std::vector<Server> servers_;
};

}  // namespace halyx::testing
