// Test support: hosts of a test's own on one machine. Each host is a network namespace with one
// interface on a private /24 and no default route; the hosts' links meet on a bridge that lives in
// a namespace of its own, so nothing of the machine's own network (interfaces, routes, firewall)
// is touched and the hosts reach nothing but each other. Names start with "hx<pid>-<n>-", unique
// per test, so tests run side by side; everything is removed when the object goes, and a new
// one first removes what tests that died left behind. Links are cut with nftables rules inside a
// host's namespace. Needs root (CI runs as root), iproute2 and nftables (scripts/setup).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace halyx::testing {

class NetHosts {
 public:
  NetHosts();
  ~NetHosts();
  NetHosts(const NetHosts&) = delete;
  NetHosts& operator=(const NetHosts&) = delete;

  // Whether this process may make network namespaces at all (it runs as root).
  static bool possible();
  // Empty when the hosts can be made here; else why not.
  const std::string& failure() const { return failure_; }
  // Adds a host (a short name: letters and digits) on the bridge; its address.
  std::string add(const std::string& host);
  const std::string& netns(const std::string& host) const { return hosts_.at(host).netns; }
  const std::string& address(const std::string& host) const { return hosts_.at(host).address; }
  // The arguments that run a program on the host: IP_BINARY then these, then the program's.
  std::vector<std::string> runOn(const std::string& host) const { return {"netns", "exec", netns(host)}; }

  // Drops every packet between the host and those hosts, both ways, until healed.
  bool cut(const std::string& host, const std::vector<std::string>& from);
  bool heal(const std::string& host);
  // kill -9 of every process on the host, as when the machine dies.
  void killAll(const std::string& host);

 private:
  struct Host {
    std::string netns, address;
  };
  // Runs a command to its end; false (with what it printed in failure_) unless it succeeded.
  bool run(const std::vector<std::string>& argv);
  static void killProcessesIn(const std::string& netns);
  static void removeNetns(const std::string& netns);
  static void removeLeftovers();

  std::string prefix_;  // "hx<pid>-<n>-"
  std::string bridgeNetns_;
  std::map<std::string, Host> hosts_;
  int nextAddress_ = 10;
  std::string failure_;
};

// Runs a command to its end, its output in *output; its exit status (-1 if it could not run).
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace halyx::testing
