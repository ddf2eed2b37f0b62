// Load generator for the hub: opens many WebSocket connections with an API key, measures how
// fast they are accepted (up to the "connected" event), how long each connect takes (from the
// TCP connect to that event), and the server's memory per connection. With --relay the server
// is the bare relay, which sends no event: a connect ends with the upgrade. --latencies FILE
// writes each connect's start and length (microseconds since the first) for a closer look.
//
//   loadgen --port P [--key K] --count N [--concurrency C] [--server-pid PID] [--relay 1]
//           [--latencies FILE]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

struct Options {
  int port = 6283;
  std::string key;
  int count = 1000;
  int concurrency = 64;
  long serverPid = 0;
  bool relay = false;
  std::string latencies;
};

using Clock = std::chrono::steady_clock;

// One connect: when it started and how long it took, in microseconds since the run began.
struct Connect {
  long startUs = -1;
  long tookUs = -1;
};

// Finds the VmRSS line and reads the number after its six-character label; stol skips the padding,
// so "VmRSS:   5120 kB" gives 5120. A file that can't be opened, or has no such line, gives -1.
long rssKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Opens connections one after another until `next` reaches the count; keeps every one open.
asio::awaitable<void> opener(const Options& o, std::atomic<int>& next, std::vector<std::unique_ptr<Ws>>& keep,
                             std::vector<Connect>& connects, Clock::time_point begin, std::atomic<int>& failed) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    int i = next++;
    if (i >= o.count) co_return;
    auto ws = std::make_unique<Ws>(ex);
    auto started = Clock::now();
    try {
      co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port),
                                                          asio::use_awaitable);
      co_await ws->async_handshake("127.0.0.1:" + std::to_string(o.port), "/ws?api_key=" + o.key, asio::use_awaitable);
      if (!o.relay) {
        beast::flat_buffer buf;
        co_await ws->async_read(buf, asio::use_awaitable);  // "connected"
      }
      auto us = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t - begin).count();
      };
      connects[i] = {us(started), us(Clock::now()) - us(started)};
      keep[i] = std::move(ws);
    } catch (const std::exception& e) {
      if (failed++ == 0) std::cerr << "loadgen: connection " << i << " failed: " << e.what() << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") o.port = std::stoi(v);
    else if (a == "--key") o.key = v;
    else if (a == "--count") o.count = std::stoi(v);
    else if (a == "--concurrency") o.concurrency = std::stoi(v);
    else if (a == "--server-pid") o.serverPid = std::stol(v);
    else if (a == "--relay") o.relay = v != "0";
    else if (a == "--latencies") o.latencies = v;
  }
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<Ws>> keep(static_cast<size_t>(o.count));
  std::vector<Connect> connects(static_cast<size_t>(o.count));
  std::atomic<int> next{0}, failed{0};
  long before = o.serverPid ? rssKiB(o.serverPid) : -1;
  auto start = Clock::now();
  for (int k = 0; k < o.concurrency; ++k)
    asio::co_spawn(ioc, opener(o, next, keep, connects, start, failed), asio::detached);
  ioc.run();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int opened = o.count - failed;
  std::cout << "connections " << opened << " failed " << failed << " seconds " << seconds << " per_second "
            << opened / seconds << "\n";
  std::vector<long> took;
  for (const auto& c : connects)
    if (c.tookUs >= 0) took.push_back(c.tookUs);
  std::sort(took.begin(), took.end());
  auto at = [&](double q) {
    return took.empty() ? 0.0 : took[std::min(took.size() - 1, static_cast<size_t>(q * took.size()))] / 1000.0;
  };
  std::cout << "connect_ms p50 " << at(0.50) << " p90 " << at(0.90) << " p99 " << at(0.99) << " max " << at(1.0)
            << "\n";
  if (!o.latencies.empty()) {
    std::ofstream out(o.latencies);
    for (const auto& c : connects)
      if (c.tookUs >= 0) out << c.startUs << " " << c.tookUs << "\n";
  }
  if (o.serverPid) {
    long after = rssKiB(o.serverPid);
    std::cout << "server_rss_kib_before " << before << " after " << after << " per_connection_kib "
              << (after - before) / static_cast<double>(opened > 0 ? opened : 1) << "\n";
  }
  return failed == 0 ? 0 : 1;
}
