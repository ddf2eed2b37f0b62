// The HTTP listener: accepts connections on one port and serves each on its own strand with
// the request router; slow or idle clients are cut off by time limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>

#include "core/error.hpp"
#include "platform/http/router.hpp"

namespace halyx::http {

struct ServerLimits {
  // A client must send its request headers within this time (slowloris).
  std::chrono::seconds headerTimeout{30};
  // After its headers, a body must bring at least this many bytes per second on average over
  // each window, or the connection is closed: slow enough for a phone upload on a bad line,
  // fast enough that a trickle cannot hold a connection for hours. 0: no minimum.
  uint64_t minBodyBytesPerSecond = 4 << 10;
  std::chrono::seconds bodyRateWindow{30};
  // A keep-alive connection with no new request is closed after this time.
  std::chrono::seconds idleTimeout{120};
  // Request headers larger than this are refused with 431.
  uint32_t maxHeaderBytes = 1 << 20;
  // Request bodies larger than this are refused with 413 unless the route sets its own limit:
  // enough for any form or JSON request the API takes.
  uint64_t maxBodyBytes = 64 << 10;
  // Where bodies that routes keep out of memory are written (unnamed temporary files).
  std::string spoolDir = "data";
  // Below this path, a request that may change state (any method but GET and HEAD) whose Origin
  // names another host than its Host is refused with 403 before its body is read: a page on
  // another site cannot post a browser's cookie to it. Empty: no such check.
  std::string sameOriginPrefix;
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
  // Binds one address (a literal IPv4 or IPv6 address) and port.
  Status listen(const std::string& host, uint16_t port);
  // Accepts until close() or an accept failure; returns that failure, or nothing after close().
  boost::asio::awaitable<Status> serve();
  // Stops accepting new connections.
  void close();

 private:
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
  // A state-changing request below sameOriginPrefix sent from another site's page.
  bool crossOrigin(const boost::beast::http::request_header<>& req) const;
  // Where an accepted connection's handlers run: its own strand, or the context itself.
  boost::asio::any_io_executor connectionExecutor();
  Status bindAndListen(boost::asio::ip::tcp::endpoint ep, const std::string& shown);

  boost::asio::io_context& ioc_;
  const Router& router_;
  ServerLimits limits_;
  ServerEvents events_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Writes of spooled request bodies, kept off the I/O threads.
  boost::asio::thread_pool fileWork_{2};
  std::atomic<bool> closed_{false};
  uint16_t port_ = 0;
};

}  // namespace halyx::http
