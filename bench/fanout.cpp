// Fan-out: one agent sends chat messages at a fixed rate into a channel of R receivers; reports
// the server's CPU time per delivered message. Works against halyx (API key, join) and against
// the bare relay in peers/ (--relay: no greeting, every client is in the one room).
//
//   fanout --port P --server-pid PID --receivers R --messages M --rate X [--key K] [--relay]
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "bench_client.hpp"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

struct Options {
  int port = 6283;
  long serverPid = 0;
  int receivers = 100;
  int messages = 500;
  double rate = 50;  // messages per second
  std::string key = "bench_load_key";
  bool relay = false;
};

struct State {
  std::atomic<long> delivered{0};
  std::atomic<int> ready{0};
  long expected = 0;
  Clock::time_point lastDelivery;
};

std::string target(const Options& o) { return "/ws?api_key=" + o.key; }

// Connects and joins the channel; halyx greets and confirms, the relay says nothing.
asio::awaitable<void> enter(Ws& ws, const Options& o) {
  co_await open(ws, o.port, target(o));
  if (!o.relay) co_await readUntil(ws, "\"connected\"");
  co_await ws.async_write(asio::buffer(std::string(R"({"type":"join","channel":"fan"})")), asio::use_awaitable);
  if (!o.relay) co_await readUntil(ws, R"("type":"join")");
}

asio::awaitable<void> receiver(const Options& o, State& st, std::unique_ptr<Ws> ws) {
  co_await enter(*ws, o);
  st.ready++;
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (text.find("\"payload\"") != std::string_view::npos) {
      st.lastDelivery = Clock::now();
      ++st.delivered;
    }
  }
}

asio::awaitable<void> run(Options o, State& st) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < o.receivers; ++i) {
    asio::co_spawn(ex, receiver(o, st, std::make_unique<Ws>(ex)), asio::detached);
    if (i % 50 == 49) {  // keep the listen backlog short
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  asio::steady_timer wait(ex);
  while (st.ready < o.receivers) {
    wait.expires_after(std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::use_awaitable);
  }
  Ws sender(ex);
  co_await enter(sender, o);
  // Let the membership events of the set-up drain before measuring.
  wait.expires_after(std::chrono::seconds(2));
  co_await wait.async_wait(asio::use_awaitable);

  std::string pad(64, 'x');
  double cpuBefore = cpuMicros(o.serverPid);
  auto start = Clock::now();
  auto interval = std::chrono::duration<double>(1.0 / o.rate);
  for (int i = 0; i < o.messages; ++i) {
    wait.expires_at(start + std::chrono::duration_cast<Clock::duration>(interval * i));
    co_await wait.async_wait(asio::use_awaitable);
    std::string msg = R"({"channel":"fan","session_id":"bench","payload":{"type":"chat","data":{"content":")" + pad +
                      R"(","index":)" + std::to_string(i) + "}}}";
    co_await sender.async_write(asio::buffer(msg), asio::use_awaitable);
  }
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (st.delivered < st.expected && Clock::now() < deadline) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::use_awaitable);
  }
  double cpu = cpuMicros(o.serverPid) - cpuBefore;
  double seconds = std::chrono::duration<double>(st.lastDelivery - start).count();
  long got = st.delivered;
  std::cout << "receivers " << o.receivers << " messages " << o.messages << " delivered " << got << " of "
            << st.expected << " seconds " << seconds << " server_cpu_us_per_delivery " << cpu / std::max(1L, got)
            << "\n";
  std::exit(got == st.expected ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (a == "--port") o.port = std::stoi(value());
    else if (a == "--server-pid") o.serverPid = std::stol(value());
    else if (a == "--receivers") o.receivers = std::stoi(value());
    else if (a == "--messages") o.messages = std::stoi(value());
    else if (a == "--rate") o.rate = std::stod(value());
    else if (a == "--key") o.key = value();
    else if (a == "--relay") o.relay = true;
  }
  State st;
  st.expected = static_cast<long>(o.receivers) * o.messages;
  runToEnd("fanout", run(o, st));
}
