// Load generator for the hub: opens many WebSocket connections with an API key, measures how
// fast they are accepted (up to the "connected" event), and the server's memory per connection.
//
//   loadgen --port P --key K --count N [--concurrency C] [--server-pid PID]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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

// Opens many WebSocket streams to a local server through a fixed number of coroutines that share
// one ticket counter. Each opener draws an index, connects, shakes hands, waits for the first
// message and parks the stream in its slot of keep, so the second memory reading is taken while
// the streams still exist. The openers hold references to the options, counters and slots, which
// therefore have to stay in main until run() returns.
struct Options {
  int port = 6283;
  std::string key;
  int count = 1000;
  int concurrency = 64;
  long serverPid = 0;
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
                             std::atomic<int>& failed) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each index is handed out once. With 1000 connections and 64 openers, every opener draws one
    // last index past the end before it stops, leaving next at 1064.
    int i = next++;
    if (i >= o.count) co_return;
    auto ws = std::make_unique<Ws>(ex);
    try {
      co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port),
                                                          asio::use_awaitable);
      co_await ws->async_handshake("127.0.0.1:" + std::to_string(o.port), "/ws?api_key=" + o.key, asio::use_awaitable);
      beast::flat_buffer buf;
      co_await ws->async_read(buf, asio::use_awaitable);  // "connected"
      // A failure before this point destroys the stream and leaves the slot null; the opener goes
      // on with the next index.
      keep[i] = std::move(ws);
    } catch (const std::exception& e) {
      if (failed++ == 0) std::cerr << "loadgen: connection " << i << " failed: " << e.what() << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments go in pairs: a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") o.port = std::stoi(v);
    else if (a == "--key") o.key = v;
    else if (a == "--count") o.count = std::stoi(v);
    else if (a == "--concurrency") o.concurrency = std::stoi(v);
    else if (a == "--server-pid") o.serverPid = std::stol(v);
  }
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<Ws>> keep(static_cast<size_t>(o.count));
  std::atomic<int> next{0}, failed{0};
  long before = o.serverPid ? rssKiB(o.serverPid) : -1;
  auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < o.concurrency; ++k) asio::co_spawn(ioc, opener(o, next, keep, failed), asio::detached);
  // Returns once the last opener has finished, since the parked streams have no operation pending.
  ioc.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int opened = o.count - failed;
  std::cout << "connections " << opened << " failed " << failed << " seconds " << seconds << " per_second "
            << opened / seconds << "\n";
  if (o.serverPid) {
    long after = rssKiB(o.serverPid);
    // The divisor falls back to 1 when nothing opened. Growth from 20000 to 28000 with 1000
    // connections prints 8.
    std::cout << "server_rss_kib_before " << before << " after " << after << " per_connection_kib "
              << (after - before) / static_cast<double>(opened > 0 ? opened : 1) << "\n";
  }
  return failed == 0 ? 0 : 1;
}
