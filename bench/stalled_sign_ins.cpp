// Whether a user service that never answers holds up anything else: HOLD sign-ins are sent
// through the proxy to a user service that never answers them, and while they are all held,
// the latency of GET /login.html, a 1 MiB download and GET /api/sessions (with a token verified
// moments before) is measured one request at a time on a keep-alive connection.
//   stalled_sign_ins ums PORT TOKEN            the user service: verifies TOKEN at once (user 1),
//                                               holds every other /api/um/ request unanswered;
//                                               GET /held tells how many it holds
//   stalled_sign_ins probe PORT UMS_PORT TOKEN FILE HOLD SAMPLES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/http_context.hpp"
#include "platform/http/http_server.hpp"
#include "platform/http/router.hpp"

#include "blocking_socket.hpp"

namespace {

using bench::connectTo;
using bench::sendAll;

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// One response framed by Content-Length: its status, 0 on failure.
int readResponse(int fd, std::string& buf) {
  // False when the peer closed the connection or recv failed; both end readResponse with 0.
  auto fill = [&] {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return 0;
  int status = std::atoi(buf.c_str() + 9);
  size_t len = 0;
  auto at = buf.find("Content-Length: ");
  // The 16 skips "Content-Length: " itself. A match past the headers lies in the body and is
  // ignored; without the header len stays 0.
  if (at != std::string::npos && at < end) len = std::strtoull(buf.c_str() + at + 16, nullptr, 10);
  while (buf.size() < end + 4 + len)
    if (!fill()) return 0;
  // Drops this response alone; bytes after it stay in buf for the next call on the same
  // connection.
  buf.erase(0, end + 4 + len);
  return status;
}

int serveUMS(int port, const std::string& token) {
  asio::io_context ioc(1);
  halyx::http::Router routes;
  std::atomic<int> held{0};
  (void)routes.handle("/api/um/token/verify", [&](halyx::http::HttpContext& ctx) -> asio::awaitable<void> {
    // Both verdicts go out as HTTP 200; the "code" in the JSON tells them apart.
    if (ctx.query("t") == token)
      ctx.replyJSON(halyx::http::bhttp::status::ok,
                    R"({"code":200,"data":{"id":1,"name":"bench","login":"bench","expire":0},"mesg":"ok"})");
    else
      ctx.replyJSON(halyx::http::bhttp::status::ok, R"({"code":401,"mesg":"invalid token"})");
    co_return;
  });
  (void)routes.handle("/api/um/", [&](halyx::http::HttpContext&) -> asio::awaitable<void> {
    // Counted before the wait, so /held sees the request while it is pending. The wait suspends
    // just this coroutine, and the one thread goes on answering other requests.
    ++held;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple returns an error as a value instead of throwing it, so the count also goes down
    // when the wait fails.
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    --held;
  });
  (void)routes.handle("/held", [&](halyx::http::HttpContext& ctx) -> asio::awaitable<void> {
    ctx.replyText(halyx::http::bhttp::status::ok, std::to_string(held.load()));
    co_return;
  });
  halyx::http::HttpServer server(ioc, routes, {.ioThreads = 1});
  if (!server.listen(static_cast<uint16_t>(port))) return std::cerr << "cannot listen on " << port << "\n", 1;
  // serve() makes its progress inside ioc.run(), which blocks here and so keeps alive the token
  // and held that the handlers refer to.
  asio::co_spawn(ioc, server.serve(), asio::detached);
  ioc.run();
  return 0;
}

// Asks the user service directly, not through the proxy. With "Connection: close" the end of the
// stream ends the answer, so no framing is needed. -1 means no connection or no complete headers;
// probe's polling takes it as not ready yet.
int heldAt(int umsPort) {
  int fd = connectTo(umsPort);
  if (fd < 0) return -1;
  std::string buf;
  sendAll(fd, "GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  char tmp[4096];
  for (ssize_t n; (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) buf.append(tmp, static_cast<size_t>(n));
  ::close(fd);
  auto body = buf.find("\r\n\r\n");
  return body == std::string::npos ? -1 : std::atoi(buf.c_str() + body + 4);
}

struct Figures {
  double p50, p99, max;
  int failed;
};

// Times each request from before the send to the last body byte. A failure uses up its sample: it
// is counted, the connection is replaced outside the timed span, and buf is cleared so that
// leftover bytes aren't taken for the next answer.
Figures measure(int port, const std::string& request, int samples) {
  int fd = connectTo(port);
  std::string buf;
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    if (!sendAll(fd, request) || readResponse(fd, buf) != 200) {
      ++failed;
      ::close(fd);
      fd = connectTo(port);
      buf.clear();
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(ms.begin(), ms.end());
  // Takes index q * n of the sorted times, rounded down. 10 samples give ms[5] for p50 and ms[9],
  // the maximum, for p99; the two part from 101 samples on.
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), failed};
}

int probe(int port, int umsPort, const std::string& token, const std::string& file, int hold, int samples) {
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Target {
    const char* name;
    std::string request;
  } targets[] = {
      {"GET /login.html", "GET /login.html HTTP/1.1\r\n" + host + "\r\n"},
      {"GET 1 MiB download", "GET /api/files/" + file + " HTTP/1.1\r\n" + host + "\r\n"},
      {"GET /api/sessions", "GET /api/sessions HTTP/1.1\r\n" + host + "Cookie: t=" + token + "\r\n\r\n"},
  };
  auto report = [&](const char* when) {
    for (const auto& t : targets) {
      Figures f = measure(port, t.request, samples);
      std::printf("%-22s %-20s p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  failed %d\n", when, t.name, f.p50, f.p99,
                  f.max, f.failed);
    }
  };
  report("no sign-in held");
  // The sign-ins, each on its own connection, all waiting on the user service.
  std::vector<int> holds;
  // The body is 11 + 1 + 11 + 1 + 14 = 38 bytes, which Content-Length must match; with a larger
  // number the server would wait for bytes that never come.
  const std::string signIn =
      "POST /api/um/login HTTP/1.1\r\n" + host +
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 38\r\n\r\nrealm=halyx&login=bench&password=bench";
  // The descriptors are kept so that the connections stay open, unanswered, through the second
  // round.
  for (int i = 0; i < hold; ++i) {
    int fd = connectTo(port);
    if (fd < 0 || !sendAll(fd, signIn)) return std::cerr << "sign-in " << i << " could not be sent\n", 1;
    holds.push_back(fd);
  }
  // A finished send only proves that the bytes left this process, so the user service is asked
  // until it holds them all or 10 seconds have passed. With fewer held, the second round would not
  // measure the stated load, and the probe stops with 1.
  auto until = Clock::now() + std::chrono::seconds(10);
  int held = 0;
  while ((held = heldAt(umsPort)) < hold && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (held < hold) return std::cerr << "the user service holds only " << held << " of " << hold << " sign-ins\n", 1;
  auto started = Clock::now();
  char label[64];
  std::snprintf(label, sizeof label, "%d sign-ins held", hold);
  report(label);
  // The count is taken again after the round, to show whether all were still pending by then.
  std::printf("(measured within %.1f s of the sign-ins reaching the user service; %d still held there)\n",
              std::chrono::duration<double>(Clock::now() - started).count(), heldAt(umsPort));
  for (int fd : holds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "ums") return serveUMS(std::stoi(a[1]), a[2]);
  if (a.size() == 7 && a[0] == "probe")
    return probe(std::stoi(a[1]), std::stoi(a[2]), a[3], a[4], std::stoi(a[5]), std::stoi(a[6]));
  std::cerr << "usage: stalled_sign_ins ums PORT TOKEN | probe PORT UMS_PORT TOKEN FILE HOLD SAMPLES\n";
  return 2;
}
