/*
 * Runs an HttpServer on an I/O context driven by one thread, which start launches and stop or the
 * destructor joins.
 */
#include "support/local_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/process.hpp"

namespace halyx::testing {

bool LocalHttpServer::start(http::ServerLimits limits) {
  server_ = std::make_unique<http::HttpServer>(ioc_, routes, limits);
  port_ = freePort();
  if (!server_->listen(static_cast<uint16_t>(port_))) return false;
  // The coroutine makes progress only once the thread below runs the context.
  boost::asio::co_spawn(ioc_, server_->serve(), boost::asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
  return true;
}

void LocalHttpServer::stop() {
  ioc_.stop();
  // The check lets stop run twice, or without a start.
  if (thread_.joinable()) thread_.join();
}

LocalHttpServer::~LocalHttpServer() { stop(); }

}  // namespace halyx::testing
