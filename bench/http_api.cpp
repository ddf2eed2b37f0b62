// HTTP API benchmark: seeds a user's sessions, then measures requests per second and server CPU
// per request on keep-alive connections, and upload/download throughput.
//   http_api seed DIR [sessions] [messages]        data/ under DIR: user_1's sessions in #user_1
//   http_api load PORT PID TARGET SECONDS CONNS [header...]
//   http_api transfer PORT PID MIB ROUNDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"
#include "blocking_socket.hpp"
#include "storage/channel_store.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/session_file.hpp"
#include "storage/session_store.hpp"

namespace {

using bench::connectTo;
using bench::sendAll;

using Clock = std::chrono::steady_clock;

// Reads one response framed by Content-Length; returns its status (0 on failure) and body size.
struct Reader {
  int fd;
  // Bytes received but not yet consumed; a read that runs past one response leaves the start of
  // the next here.
  std::string buf;
  // Works on the buffer first and calls fill only while the headers or the body are incomplete,
  // then removes exactly one response, so repeated calls walk a keep-alive connection.
  std::pair<int, size_t> next() {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, 0};
    // The status code follows the nine characters of "HTTP/1.1 ", and atoi stops at the space
    // after it.
    int status = std::atoi(buf.c_str() + 9);
    size_t len = 0;
    auto at = buf.find("Content-Length: ");
    // A match past the header end belongs to the body and is ignored; without the header the
    // length stays 0. The name itself is 16 characters long.
    if (at != std::string::npos && at < end) len = std::strtoull(buf.c_str() + at + 16, nullptr, 10);
    // The 4 is the blank line's "\r\n\r\n": headers ending at 120 with a length of 500 need 624
    // bytes in the buffer.
    while (buf.size() < end + 4 + len)
      if (!fill()) return {0, 0};
    buf.erase(0, end + 4 + len);
    return {status, len};
  }
  // Blocks until some bytes arrive; false means the peer closed the connection or the read failed.
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
};

// Creates the channel first, then for each session its record, its message file and its message
// count. The first failed create or save ends the run with 1, leaving what was already written.
int seed(const std::string& dir, int sessions, int messages) {
  auto db = halyx::storage::InitDB(dir + "/data/halyx.db");
  if (!db) return std::cerr << db.error().message() << "\n", 1;
  halyx::storage::FileStore files(dir + "/data");
  halyx::storage::ChannelStore channels(*db);
  halyx::storage::SessionStore store(*db, files);
  const std::string channel = "#user_1";
  if (auto st = channels.CreateChannel(channel, channel); !st) return std::cerr << st.error().message() << "\n", 1;
  for (int s = 0; s < sessions; ++s) {
    std::string id = "bench-session-" + std::to_string(s);
    if (auto st = store.CreateSession(id, channel, "session " + std::to_string(s), "user_1"); !st)
      return std::cerr << st.error().message() << "\n", 1;
    halyx::storage::SessionFile doc = halyx::storage::newSessionFile(channel, id);
    // Roles alternate, starting with the user, one second apart: message 0 is the user's at
    // 1700000000, message 1 the assistant's at 1700000001.
    for (int m = 0; m < messages; ++m)
      doc.messages.push_back(halyx::llm::Message::text(m % 2 ? "assistant" : "user",
                                                       "message " + std::to_string(m) + " of a benchmark conversation, "
                                                       "long enough to look like a real turn in a chat.",
                                                       1700000000 + m));
    if (auto st = files.SaveSessionFile(channel, id, doc); !st) return std::cerr << st.error().message() << "\n", 1;
    // The messages went straight into the file, so the count is raised separately, once for each;
    // a failure here does not stop the seeding.
    for (int m = 0; m < messages; ++m) (void)store.IncrementMessageCount(id);
  }
  std::cout << "seeded " << sessions << " sessions of " << messages << " messages\n";
  return 0;
}

// Each connection has its own thread and sends its next request only after the last response, so
// at most conns requests are in flight and a slower server lowers the rate instead of building a
// queue.
int load(int port, long pid, const std::string& target, int seconds, int conns, const std::vector<std::string>& headers) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Each header is a whole "Name: value" line without its line ending.
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  double cpu0 = bench::cpuMicros(pid);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&] {
      // The reader is private to its thread; the threads share only the constant request and the
      // atomics.
      Reader r{connectTo(port), {}};
      while (!stop) {
        if (!sendAll(r.fd, req)) break;
        auto [status, len] = r.next();
        // Status 0, from a broken read, counts here too. The connection ends at its first failure
        // while the others go on.
        if (status != 200) {
          ++failed;
          break;
        }
        ++done;
      }
      ::close(r.fd);
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The flag is checked between requests, so those in flight still finish and count; the elapsed
  // time is taken after the joins to include them.
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = bench::cpuMicros(pid) - cpu0;
  std::printf("%-40s %8.0f req/s  %7.1f us server CPU per request  (%ld requests, %ld failed)\n", target.c_str(),
              done / secs, done ? cpu / done : 0.0, done.load(), failed.load());
  return failed ? 1 : 0;
}

// Uploads the same file over and over, then downloads the last stored copy as often, all in
// sequence on one connection.
int transfer(int port, long pid, int mib, int rounds) {
  std::string data(static_cast<size_t>(mib) << 20, '\0');
  // Lowercase letters only, so the boundary "--BENCH" cannot occur inside the file and cut it
  // short.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string body = "--BENCH\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.txt\"\r\n\r\n" + data +
                     "\r\n--BENCH--\r\n";
  std::string req = "POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=BENCH\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Reader r{connectTo(port), {}};
  std::string url;
  double cpu0 = bench::cpuMicros(pid);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!sendAll(r.fd, req)) return 1;
    // The reply names the stored file; keep the last one for the downloads.
    size_t end;
    while ((end = r.buf.find("\r\n\r\n")) == std::string::npos) r.fill();
    size_t before = r.buf.size();
    (void)before;
    auto lenAt = r.buf.find("Content-Length: ");
    // The reply is framed by hand because next() drops the body, and the stored file's URL is in
    // it.
    size_t len = std::strtoull(r.buf.c_str() + lenAt + 16, nullptr, 10);
    while (r.buf.size() < end + 4 + len) r.fill();
    std::string reply = r.buf.substr(end + 4, len);
    r.buf.erase(0, end + 4 + len);
    auto u = reply.find("/api/files/");
    if (u == std::string::npos) return std::cerr << "upload failed: " << reply << "\n", 1;
    // The URL runs up to the closing quote of its string in the reply.
    url = reply.substr(u, reply.find('"', u) - u);
  }
  double upSecs = std::chrono::duration<double>(Clock::now() - start).count();
  double upCpu = bench::cpuMicros(pid) - cpu0;
  std::string get = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Fresh baselines keep the uploads out of the download figures.
  cpu0 = bench::cpuMicros(pid);
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!sendAll(r.fd, get)) return 1;
    auto [status, len] = r.next();
    // Only the announced length is compared with what was uploaded, not the content.
    if (status != 200 || len != data.size()) return std::cerr << "download failed\n", 1;
  }
  double downSecs = std::chrono::duration<double>(Clock::now() - start).count();
  double downCpu = bench::cpuMicros(pid) - cpu0;
  // Decimal megabytes, unlike the MiB argument: 10 rounds of 64 MiB are about 671 MB.
  double mb = static_cast<double>(data.size()) * rounds / 1e6;
  std::printf("upload   %d MiB x %d: %7.1f MB/s  %6.2f ms server CPU per upload\n", mib, rounds, mb / upSecs,
              upCpu / rounds / 1000);
  std::printf("download %d MiB x %d: %7.1f MB/s  %6.2f ms server CPU per download\n", mib, rounds, mb / downSecs,
              downCpu / rounds / 1000);
  ::close(r.fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "seed")
    return seed(a[1], a.size() > 2 ? std::stoi(a[2]) : 100, a.size() > 3 ? std::stoi(a[3]) : 200);
  // Anything after the fifth argument of load is an extra request header; there may be none.
  if (a.size() >= 6 && a[0] == "load")
    return load(std::stoi(a[1]), std::stol(a[2]), a[3], std::stoi(a[4]), std::stoi(a[5]),
                std::vector<std::string>(a.begin() + 6, a.end()));
  if (a.size() == 5 && a[0] == "transfer") return transfer(std::stoi(a[1]), std::stol(a[2]), std::stoi(a[3]), std::stoi(a[4]));
  std::cerr << "usage: http_api seed DIR [sessions] [messages] | load PORT PID TARGET SECONDS CONNS [header...] | "
               "transfer PORT PID MIB ROUNDS\n";
  return 2;
}
