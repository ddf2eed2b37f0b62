// Request bodies against the real server: each route's limit holds before the body is read,
// large uploads wait in a file rather than in memory, and a body that trickles in is cut off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/human_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace halyx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using RequestBodiesTest = HumanServerTest;

std::string head(int port, const std::string& method, const std::string& target, const std::vector<std::string>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  return req + "\r\n";
}

// Sends the request's head and then the body in one piece from shared bytes (so many clients at
// once cost the test no copies), and returns the whole answer.
std::string sendWithBody(int port, const std::string& requestHead, std::string_view body) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  bool sent = ::send(fd, requestHead.data(), requestHead.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requestHead.size());
  for (size_t at = 0; sent && at < body.size();) {
    ssize_t n = ::send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The resident size of a process in KiB: now (VmRSS) or its peak so far (VmHWM).
int64_t residentKiB(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

TEST_F(RequestBodiesTest, ADeclaredLengthOverTheRoutesLimitIsRefusedBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    std::string method, target;
    uint64_t length;
    std::vector<std::string> headers;
    int status;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // Only the head is sent: an answer proves nothing waited for the body.
  for (const auto& c : std::vector<Case>{
           {"logout, 60 MiB", "POST", "/api/logout", 60ull << 20, {form}, 413},
           {"logout, 64 KiB and one byte", "POST", "/api/logout", (64 << 10) + 1, {form}, 413},
           {"a session's deletion", "DELETE", "/api/sessions/s", (64 << 10) + 1, {"Cookie: t=" + annToken}, 413},
           {"a web file", "GET", "/login.html", (64 << 10) + 1, {}, 413},
           {"the sign-in proxy, 1 MiB and one byte", "POST", "/api/um/login", (1 << 20) + 1, {form}, 413},
       }) {
    auto headers = c.headers;
    headers.push_back("Content-Length: " + std::to_string(c.length));
    HttpReply r = parseReply(rawExchange(port, head(port, c.method, c.target, headers), 10s));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.header("connection"), "close") << c.name;
  }
  // The upload keeps its own answer, and stores nothing.
  HttpReply up = parseReply(rawExchange(
      port, head(port, "POST", "/api/files/upload",
                 {"Content-Type: multipart/form-data; boundary=B0und", "Content-Length: " + std::to_string((10 << 20) + 1)}),
      10s));
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(envelope(up).at("code"), 400);
  EXPECT_EQ(envelope(up).at("data").at("error"), "http: request body too large");
  EXPECT_EQ(uploads(), 0u);

  // At their limits, bodies are read and the routes answer as ever.
  std::string atLimit(64 << 10, 'a');
  EXPECT_EQ(fetch(port, "POST", "/api/logout", {form}, atLimit).status, 302);
  HttpReply signIn = fetch(port, "POST", "/api/um/login", {form}, "realm=halyx&login=ann&password=pw&pad=" +
                                                                      std::string((1 << 20) - 38, 'p'));
  EXPECT_EQ(signIn.status, 200) << signIn.body;
  EXPECT_TRUE(signIn.has("set-cookie")) << signIn.body.substr(0, 300);
}

TEST_F(RequestBodiesTest, AChunkedBodyIsCutOffAtTheLimit) {
  // 100 KiB in chunks to a route that takes 64 KiB, and no end: the answer comes at the limit.
  std::string chunked = head(port, "POST", "/api/logout", {"Transfer-Encoding: chunked"});
  for (int i = 0; i < 100; ++i) chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  HttpReply r = parseReply(rawExchange(port, chunked, 10s));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(RequestBodiesTest, ManyLargeUploadsAtOnceWaitInFilesNotInMemory) {
  // The sanitizer's own bookkeeping of freed memory would count as the server's here.
  hub.reset();
  hub = std::make_unique<Process>(
      "/usr/bin/env", std::vector<std::string>{"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0",
                                               HALYX_BINARY, "-c", "halyx.yaml"},
      dir.path());
  ASSERT_TRUE(waitForPort(port)) << hub->err();
  ASSERT_EQ(get("/health").status, 200);

  constexpr int kUploads = 200;
  const std::string content((10 << 20) - 300, 'u');
  const std::string body = multipart("file", "big.txt", content);
  ASSERT_LE(body.size(), 10u << 20);
  const std::string requestHead =
      head(port, "POST", "/api/files/upload",
           {"Content-Type: multipart/form-data; boundary=B0und", "Content-Length: " + std::to_string(body.size()),
            "Connection: close"});
  const int64_t before = residentKiB(hub->pid()), peakBefore = residentKiB(hub->pid(), "VmHWM");
  ASSERT_GT(before, 0);

  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      int64_t now = residentKiB(hub->pid());
      if (now > peak) peak = now;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::string> answers(kUploads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i)
    clients.emplace_back([&, i] { answers[i] = sendWithBody(port, requestHead, body); });
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();

  int stored = 0;
  for (const auto& a : answers) {
    HttpReply r = parseReply(a);
    if (r.status == 200 && envelope(r).at("code") == 200) ++stored;
  }
  EXPECT_EQ(stored, kUploads);
  EXPECT_EQ(uploads(), static_cast<size_t>(kUploads));
  for (const auto& f : fs::directory_iterator(dir.path() / "data/uploads")) EXPECT_EQ(fs::file_size(f), content.size());
  // No temporary file is left behind in data/.
  for (const auto& f : fs::directory_iterator(dir.path() / "data"))
    EXPECT_THAT(f.path().filename().string(), ::testing::Not(::testing::StartsWith(".body"))) << f.path();
  // Between samples the peak the kernel kept counts too, when it rose during the uploads.
  const int64_t peakAfter = residentKiB(hub->pid(), "VmHWM");
  const int64_t grown = std::max<int64_t>(peak, peakAfter > peakBefore ? peakAfter : 0) - before;
  EXPECT_LE(grown, 64 << 10) << "resident size grew by " << grown << " KiB (from " << before << " KiB)";
  std::printf("resident size: %lld KiB before, grew by at most %lld KiB during %d uploads of 10 MiB\n",
              static_cast<long long>(before), static_cast<long long>(grown), kUploads);
}

class SlowBodiesTest : public HumanServerTest {
 protected:
  // 4 KiB/s over 2 s windows, so the test need not wait out the default 30 s.
  std::string extraConfig() const override { return "limits: {min_body_bytes_per_second: 4096, body_rate_window_seconds: 2}\n"; }
};

TEST_F(SlowBodiesTest, ABodyBelowTheMinimumRateIsClosedAndASteadyOneAtItPasses) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  auto trickle = [&](size_t bytes, size_t perSend, std::chrono::milliseconds pause) {
    int fd = connectTo(port);
    std::string h = head(port, "POST", "/api/logout", {form, "Connection: close", "Content-Length: " + std::to_string(bytes)});
    ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (size_t sent = 0; sent < bytes && !cut; sent += perSend) {
      std::string piece(std::min(perSend, bytes - sent), 'x');
      cut = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0;
      std::this_thread::sleep_for(pause);
      if (sent + perSend < bytes && closedByServer(fd, 0ms)) cut = true;
    }
    std::string answer;
    if (!cut) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::make_pair(answer, std::chrono::steady_clock::now() - start);
  };
  // 100 bytes every 100 ms is 1 KiB/s: closed after the first window, with no answer.
  auto [slowAnswer, slowTook] = trickle(60 << 10, 100, 100ms);
  EXPECT_EQ(slowAnswer, "");
  EXPECT_LT(slowTook, 4s);
  // 1 KiB every 100 ms is 10 KiB/s: the whole body arrives and is answered.
  auto [steadyAnswer, steadyTook] = trickle(60 << 10, 1024, 100ms);
  EXPECT_EQ(statusOf(steadyAnswer), 302) << steadyAnswer;
  EXPECT_GT(steadyTook, 4s);  // it did span several windows
}

}  // namespace
}  // namespace halyx::testing
