// The `serve` command: load the configuration, start the server task, run until a signal
// or a server error.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "foundation/error.hpp"

namespace halyx {

namespace http {
class HttpServer;
class HttpContext;
}  // namespace http

Status serveAction(const std::string& configPath);

// Assembles the components, registers /health and serves until the listener fails.
boost::asio::awaitable<Status> StartServer(const Config& cfg, http::HttpServer& server);

// Releases what the server holds at shutdown: stops accepting, closes the database.
void cleanup(std::chrono::steady_clock::time_point deadline, http::HttpServer& server);

// /health: {"status":"ok"} for any method and body.
boost::asio::awaitable<void> handleHealth(http::HttpContext& ctx);

}  // namespace halyx
