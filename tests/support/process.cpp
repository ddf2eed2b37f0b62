/*
 * Gives tests scratch folders, child processes, free ports and polling waits. A Process forks and
 * runs a program inside a folder, with its output going to files there that out, err and
 * waitForOutput read back. wait polls for the exit and keeps the result, and the destructor kills
 * a child not yet reaped. ToolService builds on this, taking an accepted connection as the sign
 * that its program serves. The folder must outlive the processes that run in it.
 */
#include "support/process.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "support/http_client.hpp"
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace halyx::testing {

TempDir::TempDir() {
  std::random_device rd;
  // The prefix is also relied on elsewhere: the rest of the name becomes part of a cluster name.
  path_ = fs::temp_directory_path() / ("halyx-test-" + std::to_string(rd()) + std::to_string(::getpid()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

// In the run of the suite on one-node clusters (HALYX_TEST_NATS_URL names a NATS server), every
// server a test starts from a halyx.yaml joins a cluster of its own, named after its folder.
bool onOneNodeClusters() {
  const char* url = std::getenv("HALYX_TEST_NATS_URL");
  // A variable set to an empty string counts as unset.
  return url && *url;
}

static std::string clusterSection(const fs::path& dir, const std::string& relative) {
  // Only the file name is compared, so a halyx.yaml in a subfolder gets the section too, while
  // n1.yaml does not.
  if (!onOneNodeClusters() || fs::path(relative).filename() != "halyx.yaml") return "";
  const char* url = std::getenv("HALYX_TEST_NATS_URL");
  // The folder halyx-test-123 gives the cluster name t123.
  std::string name = dir.filename().string().substr(std::string("halyx-test-").size());
  return "\ncluster: {name: \"t" + name + "\", node_id: n1, nats_url: \"" + url + "\"}\n";
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so a process started next reads the
  // complete file.
  std::ofstream(p, std::ios::binary) << content << clusterSection(path_, relative);
}

std::string TempDir::read(const std::string& relative) const { return readFile(path_ / relative); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A missing or empty file gives "", so callers can poll a log that does not exist yet.
  s << in.rdbuf();
  return s.str();
}

// Keeps the calling process to the first CPU it may use.
static void keepToOneCpu() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

namespace {
// Each process its own output files, even several of one program in one directory.
std::string outputName(const std::string& program, const char* stream) {
  // The number rises per call, not per process, so one process's stdout and stderr files carry
  // different numbers.
  static std::atomic<int> started{0};
  return fs::path(program).filename().string() + "-" + std::to_string(++started) + "." + stream;
}
}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const fs::path& dir, bool oneCpu)
    : outFile_(dir / outputName(program, "stdout")), errFile_(dir / outputName(program, "stderr")) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The CPU mask survives execv, so the program inherits it.
    if (oneCpu) keepToOneCpu();
    // Comes before execv, so a relative program path is resolved from dir. _exit skips the exit
    // handlers and stream buffers copied from the parent.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // Once status_ is set the child has been reaped and its pid may be reused, so it must not be
  // signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

// Checks at least once, so a zero timeout asks whether the child has exited. The result is empty
// while it runs; a child can be reaped only once, so later calls return the stored status.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit gives its own code, a signal 128 plus its number: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::out() const { return readFile(outFile_); }
std::string Process::err() const { return readFile(errFile_); }

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    // The text may have been written between the read above and the exit, so the finished output
    // is read once more.
    if (wait(std::chrono::milliseconds(0))) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which asks the kernel to choose a free one; getsockname then
  // tells which. The socket is closed before returning, so the port is not reserved for the
  // caller.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace halyx::testing

namespace halyx::testing {

bool ToolService::serve(const std::string& binary, const std::vector<std::string>& args,
                        const std::filesystem::path& dir) {
  process_ = std::make_unique<Process>(binary, args, dir);
  if (!waitForPort(port_)) {
    failure_ = "not serving: " + process_->err();
    return false;
  }
  return true;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once even with a zero timeout.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool logGets(const TempDir& dir, const std::string& text) {
  return waitUntil([&] { return dir.read("logs/log").find(text) != std::string::npos; });
}

}  // namespace halyx::testing
