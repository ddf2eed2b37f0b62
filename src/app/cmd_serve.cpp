#include "app/cmd_serve.hpp"

#include <sched.h>

#include <csignal>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/key_reload.hpp"
#include "app/operations.hpp"
#include "app/readiness.hpp"
#include "channel_config/channel_config.hpp"
#include "cluster/node.hpp"
#include "cluster/record_stream.hpp"
#include "foundation/checks/checks.hpp"
#include "foundation/logger/http_events.hpp"
#include "foundation/logger/log.hpp"
#include "platform/http/http_context.hpp"
#include "platform/http/http_server.hpp"
#include "platform/async_http_client.hpp"
#include "platform/http_client.hpp"
#include "platform/open_files.hpp"
#include "platform/random.hpp"
#include "platform/sha256.hpp"
#include "platform/thread_name.hpp"
#include "secretary/secretary.hpp"
#include "hub/hub.hpp"

namespace halyx {

namespace asio = boost::asio;

namespace {

// Time the clean-up gets after a signal.
constexpr auto kShutdownDeadline = std::chrono::seconds(10);

// The first of: an error from the server task, or a signal.
class StopReason {
 public:
  void error(Error e) { set([&] { error_ = std::move(e); }); }
  void signal(int s) { set([&] { signal_ = s; }); }
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return done_; });
  }
  const std::optional<Error>& error() const { return error_; }
  int signal() const { return signal_; }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard lk(m_);
    if (done_) return;  // only the first counts; a second signal changes nothing
    f();
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<Error> error_;
  int signal_ = 0;
};

std::string signalName(int s) {
  switch (s) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(s);
  }
}

// On each SIGHUP the agent keys are read again, on the blocking pool (it reads files); the
// wait is armed again after each signal.
void reloadKeysOnHangUp(asio::signal_set& hangUp, ServerState& state, const std::string& configFile) {
  hangUp.async_wait([&hangUp, &state, &configFile](const boost::system::error_code& ec, int) {
    if (ec) return;
    Log("Received signal hangup, reloading the agent keys");
    {
      std::lock_guard lk(state.m);
      if (Components* c = state.components.get())
        asio::post(*c->blocking, [c, &configFile] { reloadAgentKeys(*c, configFile); });
      else
        Log("Agent keys not reloaded: the server is still starting");
    }
    reloadKeysOnHangUp(hangUp, state, configFile);
  });
}

// One I/O thread per CPU the process may run on: more would only take turns on the same CPUs.
unsigned ioThreadCount() {
  cpu_set_t allowed;
  unsigned n = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                                                   : std::thread::hardware_concurrency();
  return std::max(1u, n);
}

std::optional<Error> runServer(const Config& cfg) {
  platform::reserveDescriptorTable(platform::raiseOpenFileLimit());
  // The crypto library sets itself up on first use (its providers, its tables): done here, not
  // inside the first clients' handshakes (an agent key's ID is a digest, a message's ID random).
  (void)sha256::digest("");
  (void)random::bytes(16);
  const unsigned n = ioThreadCount();
  // Told of a single thread, Asio queues what that thread posts without taking its lock.
  asio::io_context ioc(static_cast<int>(n));
  http::HttpServer server(ioc, http::defaultRouter(),
                          {.minBodyBytesPerSecond = static_cast<uint64_t>(cfg.limits.minBodyBytesPerSecond),
                           .bodyRateWindow = std::chrono::seconds(cfg.limits.bodyRateWindowSeconds),
                           .sameOriginPrefix = "/api/",
                           .ioThreads = n},
                          logger::loggedHttpEvents());
  ServerState state(server);
  StopReason stop;
  // /metrics has a listener of its own, so that it is never served with the chat port by
  // accident; it serves only /metrics.
  http::Router metricsRoutes;
  std::optional<http::HttpServer> metricsServer;
  if (cfg.metrics.enabled()) {
    if (auto st = metricsRoutes.handle("/metrics", handleMetrics); !st) return st.error();
    metricsServer.emplace(ioc, metricsRoutes, http::ServerLimits{.ioThreads = n}, logger::loggedHttpEvents());
    if (auto st = metricsServer->listen(cfg.metrics.host, cfg.metrics.port); !st) return st.error();
    Log("Metrics endpoint: http://{{addr}}/metrics", "addr",
        (cfg.metrics.host.find(':') != std::string::npos ? "[" + cfg.metrics.host + "]" : cfg.metrics.host) + ":" +
            std::to_string(cfg.metrics.port));
    state.metrics = &*metricsServer;
    asio::co_spawn(ioc, metricsServer->serve(), [&](std::exception_ptr e, Status st) {
      if (!e && !st) stop.error(st.error());
    });
  }

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int s) {
    if (!ec) stop.signal(s);
  });
  asio::signal_set hangUp(ioc, SIGHUP);
  reloadKeysOnHangUp(hangUp, state, cfg.file);
  asio::co_spawn(ioc, StartServer(cfg, state), [&](std::exception_ptr e, Status st) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        stop.error(Error(ex.what()));
      }
    } else if (!st) {
      stop.error(st.error());
    }
  });

  std::vector<std::thread> threads;
  for (unsigned k = 0; k < n; ++k) threads.emplace_back([&] {
    platform::nameThisThread("io");
    ioc.run();
  });

  stop.wait();
  std::optional<Error> result;
  if (stop.error()) {
    Log("Server error: {{e}}", "e", *stop.error());
    result = stop.error();
  } else {
    Log("Received signal {{s}}, shutting down...", "s", signalName(stop.signal()));
    cleanup(std::chrono::steady_clock::now() + kShutdownDeadline, state);
    Log("Server stopped gracefully");
  }
  ioc.stop();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace

asio::awaitable<void> handleHealth(http::HttpContext& ctx) {
  ctx.replyJSON(http::bhttp::status::ok, "{\"status\":\"ok\"}\n");
  co_return;
}

asio::awaitable<Status> StartServer(const Config& cfg, ServerState& state) {
  auto components = assemble(cfg);
  if (!components) co_return fail(components.error());
  {
    std::lock_guard lk(state.m);
    state.components = std::move(*components);
  }
  if (auto st = http::defaultRouter().handle("/health", handleHealth); !st) co_return st;
  if (auto st = registerReady(http::defaultRouter(), *state.components->readiness); !st) co_return st;
  std::string addr = ":" + std::to_string(cfg.port);
  Log("Starting Parlora server on {{addr}}", "addr", addr);
  Log("WebSocket endpoint: ws://localhost{{addr}}/ws", "addr", addr);
  if (cfg.database.enabled())
    Log("Storage: the index, sessions' contents and uploads are kept in PostgreSQL; the pieces of replies being "
        "streamed stay in data/");
  if (cfg.port < 0 || cfg.port > 65535) co_return fail("listen tcp " + addr + ": invalid port");
  if (auto st = state.http.listen(static_cast<uint16_t>(cfg.port)); !st) co_return st;
  co_return co_await state.http.serve();
}

void cleanup(std::chrono::steady_clock::time_point deadline, ServerState& state) {
  {
    std::lock_guard lk(state.m);
    if (state.components && state.components->readiness) state.components->readiness->stopping();
  }
  state.http.close();
  if (state.metrics) state.metrics->close();
  // Calls still waiting on the user service or the chat-completion service end now: nothing
  // waits for an outside service past the deadline.
  httpclient::abandonAll();
  std::lock_guard lk(state.m);
  if (state.components && state.components->outbound) state.components->outbound->abandon();
  // Live connections are closed first, so nothing is routed once the secretary has drained.
  if (state.components && state.components->hub && !state.components->hub->shutdown(deadline))
    Log("Hub: messages still being handled at the shutdown deadline");
  // The other nodes learn that this one's members are gone.
  if (state.components && state.components->cluster)
    state.components->cluster->stop(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  // What the record stream was given is stored there, this node's partitions recorded and given
  // to the others.
  if (state.components && state.components->recordStream) state.components->recordStream->stop(deadline);
  // Messages already accepted are recorded before the database closes. Through a record stream
  // the replies still open are not ended here: their partitions' next holder goes on with them.
  auto drained = [&](secretary::Secretary& s) {
    return state.components->recordStream ? s.Drain(deadline) : s.DrainEndingOpenRuns(deadline);
  };
  if (state.components && state.components->secretary && !drained(*state.components->secretary))
    Log("Secretary: {{n}} recordings still queued at the shutdown deadline", "n",
        state.components->secretary->queued());
  if (state.components && state.components->db && state.components->db->isOpen()) {
    Log("Closing database connection...");
    state.components->db->close();
  }
  Log("Cleanup completed");
}

Status serveAction(const std::string& configPath) {
  std::optional<Error> err;
  checks::Catch(&err, [&] {
    Config cfg = loadConfig(configPath);
    channelcfg::SetConfigDir(cfg.channelConfigDir);
    std::cout << "Starting server on :" << cfg.port << "\n"
              << "Channel config directory: " << cfg.channelConfigDir << "\n"
              << std::flush;
    err = runServer(cfg);
  });
  logger::FlushLogs();
  if (err) return fail(*err);
  return {};
}

}  // namespace halyx
