// An example agent: connects to the hub with an API key, joins, and answers every human chat
// message in that person's session with a reply streamed in pieces ("reply" with a rising index,
// then "finished"). With a model configured the reply comes from an OpenAI-compatible
// chat-completion service, streamed as it arrives; without one it is a Markdown demo. A stop
// request ends a reply at once. When the hub goes away the agent reconnects, with growing pauses;
// given the ports of several nodes of a cluster, it tries the next one each time.
//
//   halyx-example-agent [--host 127.0.0.1] [--port 6283 [PORT ...]] [--key KEY] [--channel lobby]
//                       [--llm-endpoint URL --llm-key KEY --model NAME]
// The model settings may also come from HALYX_AGENT_LLM_ENDPOINT, HALYX_AGENT_LLM_API_KEY and
// HALYX_AGENT_MODEL.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include "agent.hpp"
#include "platform/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halyx::agent::Agent;
using halyx::agent::Options;

constexpr auto kFirstPause = 500ms;
constexpr auto kLongestPause = 10s;
constexpr int kWorkers = 8;  // model answers in progress at once

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// "1 s", "0.5 s", "2.3 s".
std::string seconds(std::chrono::milliseconds d) {
  char buf[32];
  double s = static_cast<double>(d.count()) / 1000.0;
  std::snprintf(buf, sizeof buf, s == static_cast<int>(s) ? "%.0f s" : "%.1f s", s);
  return buf;
}

struct Supervisor {
  asio::io_context& ioc;
  Options options;
  std::vector<int> ports;  // tried in turn, from the first
  asio::thread_pool& workers;
  std::shared_ptr<Agent> current;
  bool stopping = false;
  asio::steady_timer pause{ioc};

  asio::awaitable<void> run() {
    std::mt19937 random{std::random_device{}()};
    auto next = std::chrono::milliseconds(kFirstPause);
    for (size_t turn = 0; !stopping; ++turn) {
      options.port = ports[turn % ports.size()];
      current = std::make_shared<Agent>(ioc.get_executor(), options, workers);
      std::string why = co_await current->run();
      if (stopping) break;
      if (current->wasConnected()) next = kFirstPause;
      // Up to a fifth more or less, so agents that lost the hub together do not return together.
      std::uniform_real_distribution<double> jitter(0.8, 1.2);
      auto wait = std::chrono::milliseconds(static_cast<long>(static_cast<double>(next.count()) * jitter(random)));
      std::cout << "example agent: " << why << "; reconnecting"
                << (ports.size() > 1 ? " to port " + std::to_string(ports[(turn + 1) % ports.size()]) : std::string())
                << " in " << seconds(wait) << std::endl;
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      next = std::min<std::chrono::milliseconds>(next * 2, kLongestPause);
    }
  }

  void stop() {
    stopping = true;
    halyx::httpclient::abandonAll();  // calls to the model or the hub under way end now
    pause.cancel();
    if (current) current->close();
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"halyx example agent: answers every human message with a streamed reply"};
  Options o;
  o.model.endpoint = envOr("HALYX_AGENT_LLM_ENDPOINT", "");
  o.model.apiKey = envOr("HALYX_AGENT_LLM_API_KEY", "");
  o.model.model = envOr("HALYX_AGENT_MODEL", "");
  app.add_option("--host", o.host, "hub address")->capture_default_str();
  std::vector<int> ports{o.port};
  app.add_option("--port", ports, "hub port; the ports of several nodes of a cluster are tried in turn")
      ->capture_default_str();
  app.add_option("--key", o.key, "API key (one of the hub's api_keys)");
  app.add_option("--channel", o.channel, "channel to join; humans' own channels are joined for it")->capture_default_str();
  app.add_option("--llm-endpoint", o.model.endpoint, "OpenAI-compatible service, e.g. http://127.0.0.1:8080/v1");
  app.add_option("--llm-key", o.model.apiKey, "the service's API key");
  app.add_option("--model", o.model.model, "model name");
  CLI11_PARSE(app, argc, argv);
  if (!o.model.endpoint.empty() && o.model.model.empty()) {
    std::cerr << "example agent: --llm-endpoint needs --model" << std::endl;
    return 2;
  }
  std::cout << "example agent: answering "
            << (o.model.configured() ? "with the model " + o.model.model + " at " + o.model.endpoint : "with the demo reply")
            << std::endl;

  asio::io_context ioc(1);
  asio::thread_pool workers(kWorkers);
  Supervisor supervisor{ioc, o, ports, workers};
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::cout << "example agent: stopped" << std::endl;
    supervisor.stop();
  });
  asio::co_spawn(ioc, supervisor.run(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::cerr << "example agent: " << x.what() << std::endl;
      }
    }
    signals.cancel();
  });
  ioc.run();
  workers.stop();  // answers still running are abandoned
  workers.join();
  return 0;
}
