// The `serve` command: load the configuration, start the server task, run until a signal
// or a server error.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/components.hpp"
#include "app/config.hpp"
#include "core/error.hpp"

namespace halyx {

namespace http {
class HttpServer;
class HttpContext;
}  // namespace http

Status serveAction(const std::string& configPath);

// What the server task builds and the shutdown releases.
struct ServerState {
  explicit ServerState(http::HttpServer& s) : http(s) {}
  http::HttpServer& http;
  http::HttpServer* metrics = nullptr;  // the /metrics listener, when configured
  std::mutex m;  // guards components: the shutdown may come while the server task assembles
  std::unique_ptr<Components> components;
};

// Assembles the components, registers /health and serves until the listener fails.
boost::asio::awaitable<Status> StartServer(const Config& cfg, ServerState& state);

// Releases what the server holds at shutdown: stops accepting, closes the database.
void cleanup(std::chrono::steady_clock::time_point deadline, ServerState& state);

// /health: {"status":"ok"} for any method and body.
boost::asio::awaitable<void> handleHealth(http::HttpContext& ctx);

}  // namespace halyx
