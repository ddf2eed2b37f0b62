// What the load generators share: connecting an agent over WebSocket and reading a process's
// CPU time and memory from /proc.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Ws = beast::websocket::stream<beast::tcp_stream>;

// Opens a WebSocket to 127.0.0.1:port at the target.
inline asio::awaitable<void> open(Ws& ws, int port, const std::string& target) {
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                   static_cast<unsigned short>(port)),
                                                     asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, asio::use_awaitable);
}

// Reads messages until one contains the text.
inline asio::awaitable<void> readUntil(Ws& ws, std::string_view text) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    co_await ws.async_read(buf, asio::use_awaitable);
    if (beast::buffers_to_string(buf.data()).find(text) != std::string::npos) co_return;
  }
}

// Signs the user in at the dev user service (password "pw", as the benchmarks' users files have
// it); returns the token.
inline asio::awaitable<std::string> signIn(int umsPort, const std::string& login) {
  namespace http = beast::http;
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(umsPort)),
                           asio::use_awaitable);
  http::request<http::string_body> req(http::verb::post, "/api/um/login", 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = "realm=halyx&login=" + login + "&password=pw";
  req.prepare_payload();
  co_await http::async_write(s, req, asio::use_awaitable);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  co_await http::async_read(s, buf, res, asio::use_awaitable);
  co_return std::string(boost::json::parse(res.body()).at("data").at("token").as_string());
}

inline long rssKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// CPU time of each of the process's threads, summed by thread name, in microseconds. The kernel
// keeps these run times in nanoseconds (the tick counts of /proc/PID/stat are 10 ms steps, too
// coarse for a run of a few seconds).
inline std::map<std::string, double> cpuMicrosByThread(long pid) {
  std::map<std::string, double> byName;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat"), comm(task.path() / "comm");
    double run = 0;
    std::string name;
    if (!(stat >> run && std::getline(comm, name))) continue;
    std::replace(name.begin(), name.end(), ' ', '_');  // one word per name in the reports
    byName[name] += run / 1e3;
  }
  return byName;
}

// How many times the process's threads were given a CPU, summed over its threads: each is a
// context switch to one of them, so the count shows how often the process's threads hand work to
// each other (or are woken) rather than running on.
inline double timesScheduled(long pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double run = 0, wait = 0, slices = 0;
    if (stat >> run >> wait >> slices) sum += slices;
  }
  return sum;
}

// User plus system CPU time of the process, in microseconds: the sum over its threads, or, where
// the kernel keeps no per-thread run times, its tick counts.
inline double cpuMicros(long pid) {
  auto byThread = cpuMicrosByThread(pid);
  if (!byThread.empty()) {
    double sum = 0;
    for (const auto& [name, micros] : byThread) sum += micros;
    return sum;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs the load generator's task on one thread; an exception ends the process with status 2.
inline void runToEnd(const char* name, asio::awaitable<void> task) {
  asio::io_context ioc(1);
  asio::co_spawn(ioc, std::move(task), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::cerr << name << ": " << x.what() << "\n";
      std::exit(2);
    }
  });
  ioc.run();
}

}  // namespace bench
