// The hosts the tests of several machines run on: hosts reach each other on their /24 and
// nothing else, a cut drops what crosses it until healed, a killed host's processes are gone, and
// nothing of a test's hosts outlives it (nor what a test that died left behind).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/http_client.hpp"
#include "support/net_hosts.hpp"
#include "support/netns_thread.hpp"
#include "support/process.hpp"

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> netnsNames() {
  std::string out;
  runCommand({IP_BINARY, "netns", "list"}, &out);
  std::vector<std::string> names;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    names.push_back(out.substr(at, out.find(' ', at) < end ? out.find(' ', at) - at : end - at));
  return names;
}

bool exists(const std::string& netns) {
  auto names = netnsNames();
  return std::find(names.begin(), names.end(), netns) != names.end();
}

// Whether a TCP connection from the host's namespace to address:port is made within a second.
bool reaches(const std::string& netns, const std::string& address, int port) {
  std::string out;
  return runCommand({IP_BINARY, "netns", "exec", netns, "/usr/bin/timeout", "1", "/bin/bash", "-c",
                     "exec 3<>/dev/tcp/" + address + "/" + std::to_string(port)},
                    &out) == 0;
}

class ClusterNetHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetHosts::possible()) GTEST_SKIP() << "network namespaces need root";
  }
  // Something listening on `port` on host `host`, on every address there.
  std::unique_ptr<Process> listenerOn(NetHosts& hosts, const std::string& host, int port) {
    auto args = hosts.runOn(host);
    args.insert(args.end(), {NATS_SERVER_BINARY, "-a", "0.0.0.0", "-p", std::to_string(port)});
    auto p = std::make_unique<Process>(IP_BINARY, args, dir.path());
    EXPECT_TRUE(insideNetns(hosts.netns(host), [&] { return waitForPort(port); }));
    return p;
  }
  TempDir dir;
};

TEST_F(ClusterNetHostsTest, HostsReachEachOtherOnlyAndACutDropsUntilHealed) {
  NetHosts hosts;
  ASSERT_TRUE(hosts.failure().empty()) << hosts.failure();
  const std::string a = hosts.add("a"), b = hosts.add("b"), c = hosts.add("c");
  ASSERT_TRUE(hosts.failure().empty()) << hosts.failure();
  EXPECT_NE(a, b);
  const int port = freePort();
  auto onB = listenerOn(hosts, "b", port);
  EXPECT_TRUE(reaches(hosts.netns("a"), b, port));
  EXPECT_TRUE(reaches(hosts.netns("c"), b, port));
  // No way out: the machine's own loopback services are not this host's.
  const int machinePort = freePort();
  Process onMachine(NATS_SERVER_BINARY, {"-a", "127.0.0.1", "-p", std::to_string(machinePort)}, dir.path());
  ASSERT_TRUE(waitForPort(machinePort));
  EXPECT_FALSE(reaches(hosts.netns("a"), "127.0.0.1", machinePort));
  std::string routes;
  runCommand({IP_BINARY, "-n", hosts.netns("a"), "route", "show", "default"}, &routes);
  EXPECT_EQ(routes, "");

  // a cut from b: neither way, while c still reaches b.
  ASSERT_TRUE(hosts.cut("a", {"b"})) << hosts.failure();
  EXPECT_FALSE(reaches(hosts.netns("a"), b, port));
  EXPECT_TRUE(reaches(hosts.netns("c"), b, port));
  ASSERT_TRUE(hosts.heal("a")) << hosts.failure();
  EXPECT_TRUE(reaches(hosts.netns("a"), b, port));

  // A killed host's processes are gone.
  hosts.killAll("b");
  EXPECT_TRUE(onB->wait(5s));
  EXPECT_FALSE(reaches(hosts.netns("a"), b, port));
}

TEST_F(ClusterNetHostsTest, NothingOutlivesTheTestNorATestThatDied) {
  std::string kept;
  {
    NetHosts hosts;
    ASSERT_TRUE(hosts.failure().empty()) << hosts.failure();
    hosts.add("a");
    kept = hosts.netns("a");
    EXPECT_TRUE(exists(kept));
  }
  EXPECT_FALSE(exists(kept));

  // A namespace named after a test process that is gone is removed by the next harness; one of a
  // test still running is not.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string leftover = "hx" + std::to_string(gone) + "-1-a";
  const std::string running = "hx" + std::to_string(::getppid()) + "-1-a";
  ASSERT_EQ(runCommand({IP_BINARY, "netns", "add", leftover}), 0);
  bool ownRunning = runCommand({IP_BINARY, "netns", "add", running}) == 0;
  {
    NetHosts hosts;
    ASSERT_TRUE(hosts.failure().empty()) << hosts.failure();
  }
  EXPECT_FALSE(exists(leftover));
  if (ownRunning) {
    EXPECT_TRUE(exists(running));
    runCommand({IP_BINARY, "netns", "delete", running});
  }
}

}  // namespace
}  // namespace halyx::testing
