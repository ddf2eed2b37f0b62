/*
 * Builds hosts out of network namespaces by running ip and nft as child processes. The constructor
 * clears leftovers and makes the bridge's namespace, and adding a host then links a namespace of
 * its own to that bridge. Cutting, healing and killing look the host up by name and throw for one
 * never added. Failed steps gather their command and output in failure_, and once that holds text
 * no more hosts are added.
 */
#include "support/net_hosts.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>

namespace halyx::testing {

namespace {

// Inside the namespaces only: the same private range serves every test at once.
constexpr const char* kSubnet = "10.77.0.";
constexpr const char* kCutTable = "hxcut";

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// Standard output and error share one pipe, so *output has both as they were printed. execv
// searches no PATH, so argv[0] must be the program's path.
int runCommand(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  // Read to the end before waiting: a child printing more than the pipe holds would block, and
  // waitpid would never return.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = std::move(out);
  // A program that cannot be executed gives 127, from the child's _exit; one ended by a signal
  // gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetHosts::possible() { return ::geteuid() == 0; }

NetHosts::NetHosts() {
  static std::atomic<int> made{0};
  // The counter keeps several objects in one process apart: in process 4321 the first gets
  // "hx4321-1-", the second "hx4321-2-".
  prefix_ = "hx" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "-";
  if (::geteuid() != 0) {
    failure_ = "network namespaces need root";
    return;
  }
  if (std::string(NFT_BINARY).empty()) {
    failure_ = "nft is missing: run scripts/setup";
    return;
  }
  removeLeftovers();
  bridgeNetns_ = prefix_ + "br";
  if (!run({IP_BINARY, "netns", "add", bridgeNetns_})) return;
  run({IP_BINARY, "-n", bridgeNetns_, "link", "add", "br0", "type", "bridge"}) &&
      run({IP_BINARY, "-n", bridgeNetns_, "link", "set", "br0", "up"});
}

NetHosts::~NetHosts() {
  for (const auto& [name, host] : hosts_) removeNetns(host.netns);
  if (!bridgeNetns_.empty()) removeNetns(bridgeNetns_);
}

bool NetHosts::run(const std::vector<std::string>& argv) {
  std::string out;
  if (runCommand(argv, &out) == 0) return true;
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  failure_ += command + ": " + out;
  return false;
}

std::string NetHosts::add(const std::string& host) {
  if (!failure_.empty()) return "";
  Host h{.netns = prefix_ + host, .address = kSubnet + std::to_string(nextAddress_++)};
  const std::string port = "p" + std::to_string(hosts_.size());  // its end on the bridge
  // Recorded before the commands run, so the destructor also removes a host that was only half
  // made.
  hosts_[host] = h;
  bool made = run({IP_BINARY, "netns", "add", h.netns}) &&
              run({IP_BINARY, "-n", bridgeNetns_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                   h.netns}) &&
              run({IP_BINARY, "-n", bridgeNetns_, "link", "set", port, "master", "br0", "up"}) &&
              run({IP_BINARY, "-n", h.netns, "addr", "add", h.address + "/24", "dev", "eth0"}) &&
              run({IP_BINARY, "-n", h.netns, "link", "set", "eth0", "up"}) &&
              run({IP_BINARY, "-n", h.netns, "link", "set", "lo", "up"});
  return made ? h.address : "";
}

bool NetHosts::cut(const std::string& host, const std::vector<std::string>& from) {
  std::string addresses;
  for (const auto& other : from) addresses += (addresses.empty() ? "" : ", ") + address(other);
  // Dropped, not refused: the other side hears nothing, as when a link or a switch fails.
  const std::string rules = std::string("table inet ") + kCutTable + " {\n" +
                            "  chain in { type filter hook input priority 0; ip saddr { " + addresses + " } drop; }\n" +
                            "  chain out { type filter hook output priority 0; ip daddr { " + addresses + " } drop; }\n}\n";
  const std::string file = "/tmp/" + netns(host) + ".nft";
  {
    FILE* f = ::fopen(file.c_str(), "w");
    if (!f) return false;
    ::fputs(rules.c_str(), f);
    ::fclose(f);
  }
  bool done = run({IP_BINARY, "netns", "exec", netns(host), NFT_BINARY, "-f", file});
  ::unlink(file.c_str());
  return done;
}

// Deletes the whole table, which ends every cut made on this host at once; with no cut in place
// nft fails and this returns false.
bool NetHosts::heal(const std::string& host) {
  return run({IP_BINARY, "netns", "exec", netns(host), NFT_BINARY, "delete", "table", "inet", kCutTable});
}

void NetHosts::killAll(const std::string& host) { killProcessesIn(netns(host)); }

void NetHosts::killProcessesIn(const std::string& name) {
  std::string out;
  runCommand({IP_BINARY, "netns", "pids", name}, &out);
  // Network namespaces do not renumber processes, so these ids compare directly with getpid(); the
  // test itself is spared if listed.
  for (const auto& pid : words(out))
    if (pid_t p = static_cast<pid_t>(std::stol(pid)); p != ::getpid()) ::kill(p, SIGKILL);
}

void NetHosts::removeNetns(const std::string& name) {
  // Processes go first: a namespace whose name is deleted lives on while a process is still in it.
  killProcessesIn(name);
  runCommand({IP_BINARY, "netns", "delete", name});
}

// Namespaces of this harness whose test process is gone (killed, or crashed before cleaning up).
void NetHosts::removeLeftovers() {
  std::string out;
  if (runCommand({IP_BINARY, "netns", "list"}, &out) != 0) return;
  for (const auto& word : words(out)) {
    // "hx<pid>-<n>-<host>"
    if (!word.starts_with("hx")) continue;
    size_t dash = word.find('-', 2);
    // In "hx4321-2-br" the dash is at 6 and the first non-digit after "hx" is there too, so the
    // owner is 4321.
    if (dash == std::string::npos || dash == 2 || word.find_first_not_of("0123456789", 2) != dash) continue;
    if (word.find('-', dash + 1) == std::string::npos) continue;
    pid_t owner = static_cast<pid_t>(std::stol(word.substr(2, dash - 2)));
    // Signal 0 only probes. Just ESRCH proves the owner gone; any other error leaves the namespace
    // alone.
    if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    removeNetns(word);
  }
}

}  // namespace halyx::testing
