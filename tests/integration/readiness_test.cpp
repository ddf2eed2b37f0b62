// /ready says whether the node can do its job, with the reason when it cannot: every reason is
// brought about for real (a disk that fails or is full, recording that stalls behind a locked
// session file, a NATS server that goes away, a stop under way), and /health stays 200 all along.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "support/agent_server.hpp"
#include "support/cluster_nodes.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kReady = "{\"status\":\"ready\"}\n";
std::string notReady(const std::string& reason) { return "{\"status\":\"unavailable\",\"reason\":\"" + reason + "\"}\n"; }

// Whether /ready answers `body` (200 when ready, 503 otherwise) within the time.
bool readyBecomes(int port, const std::string& body, std::chrono::milliseconds timeout = 10s) {
  int want = body == kReady ? 200 : 503;
  return waitUntil(
      [&] {
        HttpReply r = fetch(port, "GET", "/ready");
        return r.status == want && r.body == body;
      },
      timeout);
}

std::string lastReady(int port) { return fetch(port, "GET", "/ready").body; }

std::string chatIn(const std::string& session, const std::string& text) {
  return R"({"channel":"lobby","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":")" + text +
         R"("}}})";
}

TEST(Readiness, ReadyWhenEverythingAnswersBesideAnUnchangedHealth) {
  TempDir dir;
  int port = freePort();
  dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(freePort()) + "\n");
  Process server(HALYX_BINARY, {"-c", "halyx.yaml"}, dir.path());
  ASSERT_TRUE(waitForPort(port)) << server.err();
  EXPECT_TRUE(readyBecomes(port, kReady)) << lastReady(port);
  HttpReply r = fetch(port, "GET", "/ready");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(fetch(port, "GET", "/health").body, "{\"status\":\"ok\"}\n");
}

TEST(Readiness, NotReadyWhileEveryWriteUnderDataFails) {
  TempDir dir;
  int port = freePort();
  dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(freePort()) + "\n");
  // Every file operation under data/ fails from 5 s after the start.
  Process server("/usr/bin/env",
                 {"LD_PRELOAD=" + std::string(HALYX_IO_FAULTS_LIBRARY), "ASAN_OPTIONS=verify_asan_link_order=0",
                  "HALYX_FAULTS_UNDER=data/", "HALYX_FAULTS_RATE=1", "HALYX_FAULTS_AFTER_MS=5000", HALYX_BINARY, "-c",
                  "halyx.yaml"},
                 dir.path());
  ASSERT_TRUE(waitForPort(port)) << server.err();
  EXPECT_TRUE(readyBecomes(port, kReady, 4s)) << lastReady(port);
  EXPECT_TRUE(readyBecomes(port, notReady("data directory not writable"))) << lastReady(port);
  EXPECT_EQ(fetch(port, "GET", "/health").status, 200);
}

// data/ on a small tmpfs that the test fills up and frees again; needs root for the mount.
class FullDataDirectory : public AgentServerTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "data");
    if (::mount("tmpfs", (dir.path() / "data").c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
    AgentServerTest::SetUp();
  }
  void TearDown() override {
    proc.reset();
    if (mounted) ::umount2((dir.path() / "data").c_str(), MNT_DETACH);
  }
  // Writes a file until the tmpfs has no byte left.
  void fill(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(64 * 1024, 'x');
    for (size_t size = chunk.size(); size > 0; size /= 2)
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    ::close(fd);
  }
  bool mounted = false;
};

TEST_F(FullDataDirectory, NotReadyUntilThereIsRoomAgain) {
  EXPECT_TRUE(readyBecomes(port, kReady)) << lastReady(port);
  fs::path filler = dir.path() / "data/filler";
  fill(filler);
  EXPECT_TRUE(readyBecomes(port, notReady("data directory not writable"))) << lastReady(port);
  EXPECT_EQ(fetch(port, "GET", "/health").status, 200);
  fs::remove(filler);
  EXPECT_TRUE(readyBecomes(port, kReady)) << lastReady(port);
}

// A GET /ready on a connection kept open, so it is answered while the listener no longer accepts.
class KeptConnection {
 public:
  explicit KeptConnection(int port) : fd_(connectTo(port)) {}
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpReply ready() {
    std::string request = "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return {};
    std::string raw;
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    for (;;) {
      size_t end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        HttpReply head = parseReply(raw.substr(0, end + 4));
        size_t length = std::stoul(head.header("content-length").empty() ? "0" : head.header("content-length"));
        if (raw.size() >= end + 4 + length) return parseReply(raw.substr(0, end + 4 + length));
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      raw.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// Holds every session file's cross-process lock, as another node writing them all would: the
// node's recording waits behind it.
class SessionLocks {
 public:
  explicit SessionLocks(const fs::path& dataDir) {
    fs::create_directories(dataDir);
    fd_ = ::open((dataDir / ".session-locks").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock all{};
    all.l_type = F_WRLCK;
    all.l_whence = SEEK_SET;
    all.l_len = 0;  // to the end, however far
    locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &all) == 0;
  }
  ~SessionLocks() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

class ClusterReadiness : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    dir.write("channels/default.yaml", "secretary: {enabled: true, compression_threshold: 1000000}\n");
    nodeConfig = "channel_config_dir: channels\n";
  }
};

TEST_F(ClusterReadiness, FollowsRecordingNatsAndTheStop) {
  int port = startNode("n1");
  EXPECT_TRUE(readyBecomes(port, kReady)) << lastReady(port);
  auto a = joinedClient(port, "/ws?api_key=key-a", "lobby");
  auto b = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(a && b);

  {
    // Recording stalls: what waits grows older than 10 s.
    SessionLocks locks(dir.path() / "data");
    ASSERT_TRUE(locks.locked());
    for (int i = 0; i < 3; ++i) {
      a->send(chatIn("stalled", "m" + std::to_string(i)));
      ASSERT_TRUE(b->receiveContaining("\"m" + std::to_string(i) + "\""));  // delivered all the same
    }
    EXPECT_TRUE(readyBecomes(port, kReady, 5s)) << lastReady(port);  // not yet 10 s old
    EXPECT_TRUE(readyBecomes(port, notReady("recording stalled"), 20s)) << lastReady(port);
    EXPECT_EQ(fetch(port, "GET", "/health").status, 200);
  }
  EXPECT_TRUE(readyBecomes(port, kReady)) << lastReady(port);

  // NATS goes away and comes back.
  nats.kill();
  EXPECT_TRUE(readyBecomes(port, notReady("NATS disconnected"))) << lastReady(port);
  // Back without JetStream: connected, but the partition keys cannot be renewed.
  ASSERT_TRUE(nats.start({}, false));
  EXPECT_TRUE(readyBecomes(port, notReady("partition renewals failing"), 20s)) << lastReady(port);
  nats.kill();
  ASSERT_TRUE(nats.start());
  EXPECT_TRUE(readyBecomes(port, kReady, 20s)) << lastReady(port);

  // A stop that takes a while (recording waits for the lock again): not ready meanwhile.
  SessionLocks locks(dir.path() / "data");
  ASSERT_TRUE(locks.locked());
  a->send(chatIn("stalled", "last"));
  ASSERT_TRUE(b->receiveContaining("\"last\""));
  KeptConnection kept(port);
  EXPECT_EQ(kept.ready().status, 200);
  nodes["n1"]->signal(SIGTERM);
  ASSERT_TRUE(nodeLogGets("n1", "shutting down"));
  HttpReply stopping = kept.ready();
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, notReady("stopping"));
  locks.release();
  EXPECT_EQ(nodes["n1"]->wait(15s), 0);
}

}  // namespace
}  // namespace halyx::testing
