// Test support: an HTTP listener in this process on a free port, served by one background thread,
// with the routes a test registers before starting it.
#pragma once

#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/http/http_server.hpp"
#include "platform/http/router.hpp"

namespace halyx::testing {

class LocalHttpServer {
 public:
  LocalHttpServer() = default;
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Listens and serves with the routes registered so far; false when it cannot listen.
  bool start(http::ServerLimits limits = {.ioThreads = 1});
  int port() const { return port_; }
  // Stops serving and ends the thread; the I/O context lives on until destruction, for objects
  // made on it that the test still holds.
  void stop();

  http::Router routes;

 private:
  int port_ = 0;
  boost::asio::io_context ioc_{1};
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
};

}  // namespace halyx::testing
