// The HTTP listener: accepts connections on one port and serves each on its own strand with
// the request router; slow or idle clients are cut off by time limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "platform/http/router.hpp"

namespace halyx::http {

struct ServerLimits {
  // A client must send its request headers within this time (slowloris).
  std::chrono::seconds headerTimeout{30};
  // A request body must arrive within the header time plus its length at this rate; a body of
  // unknown length (chunked) must not stop arriving for longer than the header time (slow bodies).
  uint64_t minBodyBytesPerSecond = 16 << 10;
  // A keep-alive connection with no new request is closed after this time.
  std::chrono::seconds idleTimeout{120};
  // Request headers larger than this are refused with 431.
  uint32_t maxHeaderBytes = 1 << 20;
  // Request bodies larger than this are refused with 413.
  uint64_t maxBodyBytes = 64ull << 20;
  // How many threads run the io_context. With one, every handler already runs in turn, so
  // connections use the context's own executor instead of paying for a strand each.
  unsigned ioThreads = 0;
};

// What the listener reports. The platform layer does not log: its user decides what to do.
struct ServerEvents {
  // A handler raised a failure (the client got 500), with the route pattern and the failure text.
  std::function<void(std::string_view pattern, std::string_view what)> handlerFailed;
  // A connection's task ended with a failure.
  std::function<void(std::string_view what)> connectionFailed;
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, const Router& router, ServerLimits limits = {}, ServerEvents events = {});

  // Binds all interfaces on the port; the error reads like "listen tcp :6283: bind: ...".
  Status listen(uint16_t port);
  // Accepts until close() or an accept failure; returns that failure, or nothing after close().
  boost::asio::awaitable<Status> serve();
  // Stops accepting new connections.
  void close();

 private:
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
  // Where an accepted connection's handlers run: its own strand, or the context itself.
  boost::asio::any_io_executor connectionExecutor();

  boost::asio::io_context& ioc_;
  const Router& router_;
  ServerLimits limits_;
  ServerEvents events_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> closed_{false};
  uint16_t port_ = 0;
};

}  // namespace halyx::http
