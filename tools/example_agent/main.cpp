// An example agent: connects to the hub with an API key, joins, and answers every human chat
// message with a reply streamed in pieces ("reply" with an index, then "finished"). A stop request
// for the session ends the reply early with what was sent so far.
//
//   halyx-example-agent [--host 127.0.0.1] [--port 6283] [--key dev_demo_agentkey] [--channel lobby]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <CLI/CLI.hpp>

#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "platform/json_writer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using Ws = beast::websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;

// The pieces of the offline demo reply to a message.
std::vector<std::string> demoReply(const std::string& said) {
  std::string text = "You said: \"" + said +
                     "\". I am the example agent that comes with halyx: I answer every message with this "
                     "reply, streamed a few words at a time, so you can see how agents talk to the hub.";
  std::vector<std::string> pieces;
  size_t start = 0;
  int words = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && ++words % 4 == 0) {
      pieces.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  explicit Agent(asio::io_context& ioc) : ws_(ioc), wake_(ioc) { wake_.expires_at(asio::steady_timer::time_point::max()); }

  asio::awaitable<void> run(std::string host, int port, std::string key, std::string channel) {
    co_await beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(asio::ip::make_address(host),
                                                                      static_cast<unsigned short>(port)),
                                                        asio::use_awaitable);
    co_await ws_.async_handshake(host + ":" + std::to_string(port), "/ws?api_key=" + key, asio::use_awaitable);
    ws_.text(true);
    asio::co_spawn(ws_.get_executor(), writer(shared_from_this()), asio::detached);
    halyx::json::Writer join;
    join.beginObject().member("type", "join").member("channel", channel).endObject();
    send(join.take());
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      co_await ws_.async_read(buf, asio::use_awaitable);
      boost::system::error_code ec;
      bj::value v = bj::parse(beast::buffers_to_string(buf.data()), ec);
      if (!ec && v.is_object()) handle(v.as_object());
    }
  }

 private:
  void handle(const bj::object& m) {
    if (auto* type = m.if_contains("type"); type && type->is_string()) {
      if (*type == "connected") {
        self_ = std::string(m.at("data").at("participant_id").as_string());
        std::cout << "example agent: connected as " << self_ << std::endl;
      } else if (*type == "join") {
        std::cout << "example agent: joined " << bj::serialize(m.at("channel")) << std::endl;
      }
    }
    auto* payload = m.if_contains("payload");
    if (!payload || !payload->is_object()) return;
    std::string type = text(payload->as_object(), "type");
    std::string from = text(m, "from"), session = text(m, "session_id");
    if (type == "stop_stream") {
      stopped_.insert(session);
      return;
    }
    if (type != "chat" || from == self_ || !from.starts_with("user_")) return;
    auto* data = payload->as_object().if_contains("data");
    if (!data || !data->is_object() || data->as_object().contains("status")) return;
    stopped_.erase(session);
    asio::co_spawn(ws_.get_executor(),
                   stream(shared_from_this(), text(m, "channel"), session, from, text(data->as_object(), "content")),
                   asio::detached);
  }

  static std::string text(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }

  // Streams the reply to one message, piece by piece, unless the session is stopped.
  static asio::awaitable<void> stream(std::shared_ptr<Agent> self, std::string channel, std::string session,
                                      std::string to, std::string said) {
    asio::steady_timer pause(self->ws_.get_executor());
    std::string sent;
    int index = 0;
    for (const auto& piece : demoReply(said)) {
      if (self->stopped_.contains(session)) break;
      self->send(self->chat(channel, session, to, piece, "reply", index++));
      sent += piece;
      pause.expires_after(120ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    self->send(self->chat(channel, session, to, sent, "finished", index));
  }

  std::string chat(const std::string& channel, const std::string& session, const std::string& to,
                   const std::string& content, const std::string& status, int index) {
    halyx::json::Writer w;
    w.beginObject().member("channel", channel).member("session_id", session);
    w.key("to").beginArray().string(to).endArray();
    w.key("payload").beginObject().member("type", "chat").key("data").beginObject();
    w.member("content", content).memberInt("index", index).member("role", "assistant").member("status", status);
    w.endObject().endObject().endObject();
    return w.take();
  }

  // Queues a message; one writer sends them in order, one at a time.
  void send(std::string text) {
    outbox_.push_back(std::move(text));
    wake_.cancel();
  }

  static asio::awaitable<void> writer(std::shared_ptr<Agent> self) {
    for (;;) {
      while (!self->outbox_.empty()) {
        std::string next = std::move(self->outbox_.front());
        self->outbox_.pop_front();
        co_await self->ws_.async_write(asio::buffer(next), asio::use_awaitable);
      }
      boost::system::error_code ec;
      co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Ws ws_;
  asio::steady_timer wake_;
  std::deque<std::string> outbox_;
  std::set<std::string> stopped_;
  std::string self_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"halyx example agent: answers every human message with a streamed demo reply"};
  std::string host = "127.0.0.1", key = "dev_demo_agentkey", channel = "lobby";
  int port = 6283;
  app.add_option("--host", host, "hub address")->capture_default_str();
  app.add_option("--port", port, "hub port")->capture_default_str();
  app.add_option("--key", key, "API key (one of the hub's api_keys)")->capture_default_str();
  app.add_option("--channel", channel, "channel to join; humans' own channels are joined for it")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  asio::io_context ioc(1);
  auto agent = std::make_shared<Agent>(ioc);
  int status = 0;
  asio::co_spawn(ioc, agent->run(host, port, key, channel), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::cerr << "ERROR: example agent: " << x.what() << std::endl;
      status = 1;
    }
    ioc.stop();
  });
  ioc.run();
  return status;
}
