// Clients that try to wear the server down, all at once: slowloris headers and bodies,
// connections dropped half-way through the upgrade, oversized headers, a thousand connections
// sending malformed JSON, and WebSocket clients that never read and never answer a ping. Each is
// closed within its deadline and leaves no descriptor behind, while a probe pair chats on.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "support/agent_server.hpp"
#include "support/http_client.hpp"
#include "support/raw_socket.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two agents chatting in the channel "probe" every 20 ms; each message's trip from one to the
// other is timed.
class Probe {
 public:
  explicit Probe(int port) {
    sender_ = joinedClient(port, "/ws?api_key=key-b", "probe");
    receiver_ = joinedClient(port, "/ws?api_key=key-a", "probe");
    if (sender_ && receiver_) thread_ = std::thread([this] { run(); });
  }
  ~Probe() { stop(); }
  bool ready() const { return thread_.joinable(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  struct Figures {
    size_t sent = 0, missed = 0;
    double p50 = 0, p99 = 0, max = 0;  // ms
  };
  // The figures since the last call.
  Figures take() {
    std::lock_guard lk(m_);
    Figures f{trips_.size() + missed_, missed_};
    std::sort(trips_.begin(), trips_.end());
    if (!trips_.empty()) {
      f.p50 = trips_[trips_.size() / 2];
      f.p99 = trips_[std::min(trips_.size() - 1, trips_.size() * 99 / 100)];
      f.max = trips_.back();
    }
    trips_.clear();
    missed_ = 0;
    return f;
  }

 private:
  void run() {
    for (int i = 0; !done_; ++i) {
      std::string marker = "probe-" + std::to_string(i) + "-";
      auto start = Clock::now();
      sender_->send(R"({"channel":"probe","session_id":"s","payload":{"type":"chat","data":{"content":")" + marker + R"("}}})");
      bool arrived = receiver_->receiveContaining(marker, 5s).has_value();
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      {
        std::lock_guard lk(m_);
        if (arrived) trips_.push_back(ms);
        else ++missed_;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<WsClient> sender_, receiver_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex m_;
  std::vector<double> trips_;
  size_t missed_ = 0;
};

std::ostream& operator<<(std::ostream& o, const Probe::Figures& f) {
  return o << f.sent << " round trips, " << f.missed << " missed, p50 " << f.p50 << " ms, p99 " << f.p99
           << " ms, max " << f.max << " ms";
}

class HostileClientsTest : public AgentServerTest {
 protected:
  std::string extraConfig() const override { return "ping_interval_ms: 1000\npong_timeout_ms: 2000\n"; }
  void SetUp() override {
    // A thousand connections at once need more descriptors than the usual soft limit, here and
    // in the server, which inherits it.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    AgentServerTest::SetUp();
  }
  // The server's sockets: what connections take. (Files are not counted: the database pool keeps
  // up to ten idle connections open by design, as many as calls happened to overlap.)
  size_t serverSockets() const {
    auto d = std::filesystem::path("/proc") / std::to_string(proc->pid()) / "fd";
    size_t sockets = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(d, ec))
      sockets += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
    return sockets;
  }
};

// A connection that sends its first bytes at once, then the rest a byte a second, and must be
// closed by its deadline.
struct Dribbler {
  int fd;
  std::string trickle;
  Clock::duration deadline;
  std::optional<Clock::duration> closedAfter;
};

TEST_F(HostileClientsTest, EachIsClosedInTimeLeavesNothingBehindAndTheProbeChatsOn) {
  Probe probe(port);
  ASSERT_TRUE(probe.ready());
  std::this_thread::sleep_for(2s);
  const Probe::Figures calm = probe.take();
  const size_t socketsBefore = serverSockets();
  const auto start = Clock::now();

  // Slowloris: 100 requests whose headers never end, 20 whose bodies trickle in. Headers must
  // arrive within 30 s; a body of 100,000 bytes within 30 s plus 100,000 / 16 KiB s.
  std::vector<Dribbler> dribblers;
  auto dribble = [&](const std::string& burst, const std::string& trickle, Clock::duration deadline) {
    int fd = connectTo(port);
    ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    dribblers.push_back({fd, trickle, deadline, {}});
  };
  for (int i = 0; i < 100; ++i) dribble("GET /health HTTP/1.1\r\nHost: x\r\n", std::string(100, 'X'), 40s);
  for (int i = 0; i < 20; ++i)
    dribble("POST /api/files/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
            "Content-Length: 100000\r\n\r\n",
            std::string(1000, 'b'), 45s);
  std::thread slowloris([&] {
    for (size_t open = dribblers.size(); open > 0 && Clock::now() - start < 60s;) {
      for (auto& d : dribblers) {
        if (d.closedAfter) continue;
        if (closedByServer(d.fd, 0ms)) {
          d.closedAfter = Clock::now() - start;
          --open;
        } else if (!d.trickle.empty()) {
          ::send(d.fd, d.trickle.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          d.trickle.erase(0, 1);
        }
      }
      std::this_thread::sleep_for(1s);
    }
  });

  // 10,000 upgrades dropped half-way through their request.
  std::thread halfHandshakes([&] {
    for (int i = 0; i < 10000; ++i) {
      int fd = connectTo(port);
      std::string half = "GET /ws?api_key=key-a HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConn";
      ::send(fd, half.data(), half.size() - static_cast<size_t>(i % 40), MSG_NOSIGNAL);
      ::close(fd);
    }
  });

  // Headers of 2 MiB, as one line and as 40,000 lines: 431, then closed.
  std::vector<std::string> oversized = {
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n", "GET /health HTTP/1.1\r\n"};
  for (int i = 0; i < 40000; ++i) oversized.back() += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  oversized.back() += "\r\n";
  for (const auto& request : oversized) {
    std::string reply = rawExchange(port, request, 10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431")) << reply.substr(0, 100);
  }

  // A thousand connections from one client, each sending malformed JSON: each is closed with
  // 1003 "Invalid JSON".
  {
    // Each sends as soon as it is upgraded: these clients never answer a ping, and one left
    // waiting for the others' upgrades would be closed for that first (1001).
    std::vector<std::unique_ptr<RawSocket>> malformed;
    size_t upgraded = 0, closed = 0;
    for (int i = 0; i < 1000; ++i) {
      malformed.push_back(std::make_unique<RawSocket>(port));
      upgraded += malformed.back()->upgraded();
      malformed.back()->send(frame(0x1, "{\"channel\": not json"));
    }
    std::map<std::string, int> otherwise;  // what the others got instead, for a failure's message
    for (auto& s : malformed) {
      auto code = s->closeCode();
      if (code == 1003) ++closed;
      else ++otherwise[code ? "close " + std::to_string(*code) : "no close frame in 5 s"];
    }
    EXPECT_EQ(upgraded, 1000u);
    EXPECT_EQ(closed, 1000u) << ::testing::PrintToString(otherwise);
  }

  // Clients in the probe's channel that never read and never answer a ping: closed after the
  // pong is missed (1 s + 2 s) and the close handshake is given up (5 s).
  {
    std::vector<std::unique_ptr<RawSocket>> silent;
    for (int i = 0; i < 5; ++i) {
      silent.push_back(std::make_unique<RawSocket>(port));
      silent.back()->send(frame(0x1, R"({"type":"join","channel":"probe"})"));
    }
    std::this_thread::sleep_for(9s);
    for (auto& s : silent) EXPECT_TRUE(closedByServer(s->fd(), 5s));
  }

  halfHandshakes.join();
  slowloris.join();
  const Probe::Figures attacked = probe.take();
  for (const auto& d : dribblers) {
    ASSERT_TRUE(d.closedAfter) << "a slowloris connection is still open after a minute";
    EXPECT_LE(*d.closedAfter, d.deadline);
    ::close(d.fd);
  }
  auto [first, last] = std::minmax_element(dribblers.begin(), dribblers.end(),
                                           [](auto& a, auto& b) { return *a.closedAfter < *b.closedAfter; });

  // Every socket the attack took is given back.
  EXPECT_TRUE(waitUntil([&] { return serverSockets() <= socketsBefore + 2; }, 10s))
      << serverSockets() << " sockets, " << socketsBefore << " before";
  probe.stop();
  EXPECT_EQ(calm.missed + attacked.missed, 0u);
  EXPECT_GT(attacked.sent, 100u);
  std::cout << "probe before: " << calm << "\nprobe during: " << attacked << "\nslowloris closed after "
            << std::chrono::duration<double>(*first->closedAfter).count() << "-"
            << std::chrono::duration<double>(*last->closedAfter).count() << " s; server sockets "
            << socketsBefore << " before, " << serverSockets() << " after\n";
  auto again = joinedClient(port, "/ws?api_key=key-b", "probe");
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace halyx::testing
