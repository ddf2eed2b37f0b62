// halyx-fake-llm: an OpenAI-compatible chat-completion service on loopback that tests script.
// POST /chat/completions (any path ending in it) answers with the current script: a fixed
// reply, optionally after a delay, optionally stalling in the middle of the body, or an error
// status with a body of its own. A request with "stream": true is answered with server-sent
// events instead: the reply a word at a time ("piece_ms" apart), then "data: [DONE]"; a body of
// the script's own is sent as the event stream as it is. POST /_script replaces the script with
// the JSON object sent ({"reply","delay_ms","stall_ms","piece_ms","status","body"}; missing
// members take their defaults); GET /_requests returns every completion request received so far,
// each with "aborted": true when the client went away before the stream ended.
#include <CLI/CLI.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/json_writer.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace bj = boost::json;
using asio::ip::tcp;
using namespace halyx;

namespace {

// What the next completions should do. The initial values serve twice: they are the starting point
// for the command line in main, and setScript begins from a fresh Script, so a posted script falls
// back to these values and not to the ones given at start.
struct Script {
  std::string reply = "This is a summary.";
  int64_t delayMs = 0;   // before the status line
  // Used only for plain JSON answers; a streamed answer is paced by pieceMs instead.
  int64_t stallMs = 0;   // after the headers and half of the body
  int status = 200;
  std::string body;      // sent as it is instead of a completion when not empty
  int64_t pieceMs = 20;  // between streamed words
};

// One completion request as it arrived. It is logged before the answer starts, so a request still
// being delayed or streamed is already in the list.
struct Received {
  std::string path;
  std::string authorization;
  std::string body;
  // Set afterwards by complete, and only for streamed answers.
  bool aborted = false;
};

// One instance is shared by the threads of all connections. Each thread runs serve on its own
// socket, and what they share is the script and the request log, both reached under m_.
class Service {
 public:
  explicit Service(Script s) : script_(std::move(s)) {}

  // Handles one connection until the client closes it, a write fails, or an answer has to end with
  // the connection. Returning destroys the socket, which closes it.
  void serve(tcp::socket sock) {
    // Lives outside the loop because a read may take in bytes of the next request as well; they
    // wait here for the following round.
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(sock, buf, req, ec);
      if (ec) return;
      std::string target(req.target());
      if (req.method() == bhttp::verb::post && target == "/_script") {
        setScript(req.body());
        if (!send(sock, 200, "OK", "{}")) return;
      } else if (req.method() == bhttp::verb::get && target == "/_requests") {
        if (!send(sock, 200, "OK", requests())) return;
      } else if (req.method() == bhttp::verb::post && target.ends_with("/chat/completions")) {
        if (!complete(sock, req)) return;
      } else {
        if (!send(sock, 404, "Not Found", "{\"error\":\"not found\"}")) return;
      }
      if (!req.keep_alive()) return;
    }
  }

 private:
  // Logs the request, then answers it by the script in force at that moment. The result tells
  // serve whether the connection can take another request.
  bool complete(tcp::socket& sock, const bhttp::request<bhttp::string_body>& req) {
    Script s;
    size_t number;
    {
      // The lock covers only the logging and the copy of the script. Holding it through the sleeps
      // below would block /_script and /_requests, and the copy keeps a script posted meanwhile
      // from changing an answer already under way.
      std::lock_guard lk(m_);
      received_.push_back({std::string(req.target()), std::string(req[bhttp::field::authorization]), req.body()});
      // An index and not a reference, since a push_back from another thread may move the elements;
      // nothing is ever removed, so the index stays valid.
      number = received_.size() - 1;
      s = script_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    // A scripted status other than 200 is answered with plain JSON even when the client asked for
    // a stream.
    if (s.status == 200 && wantsStream(req.body())) {
      bool finished = stream(sock, s, req.body());
      if (!finished) {
        std::lock_guard lk(m_);
        received_[number].aborted = true;
      }
      return false;  // the event stream ends with the connection
    }
    std::string body = s.body.empty() ? completion(req.body(), s.reply) : s.body;
    std::string head = "HTTP/1.1 " + std::to_string(s.status) + " " + reason(s.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n";
    boost::system::error_code ec;
    // Content-Length above already announces the full body, so during the stall the client knows
    // that more is due. With a body of 11 bytes, 5 go out with the headers and 6 after the pause;
    // without a stall, everything goes in one write.
    size_t half = s.stallMs > 0 ? body.size() / 2 : body.size();
    asio::write(sock, asio::buffer(head + body.substr(0, half)), ec);
    if (ec) return false;
    if (s.stallMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(s.stallMs));
      asio::write(sock, asio::buffer(body.substr(half)), ec);
    }
    return !ec;
  }

  // Only a JSON true counts: a body that does not parse, a missing member or a value such as 1 all
  // lead to the plain answer.
  static bool wantsStream(const std::string& request) {
    boost::system::error_code ec;
    auto v = bj::parse(request, ec);
    if (ec || !v.is_object()) return false;
    auto* stream = v.get_object().if_contains("stream");
    return stream && stream->is_bool() && stream->get_bool();
  }

  // The reply as server-sent events, a word at a time; false when the client went away first.
  bool stream(tcp::socket& sock, const Script& s, const std::string& request) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                               "Cache-Control: no-cache\r\nConnection: close\r\n\r\n")), ec);
    if (ec) return false;
    // Sent in one write, without pauses and without adding a [DONE] line.
    if (!s.body.empty()) {
      asio::write(sock, asio::buffer(s.body), ec);
      return !ec;
    }
    std::string model = modelOf(request);
    std::vector<std::string> words;
    // Each piece keeps its trailing space, so the pieces joined give back the exact reply: "This
    // is a summary." becomes "This ", "is ", "a " and "summary.". An empty reply gives no pieces,
    // and only [DONE] is sent.
    for (size_t start = 0; start < s.reply.size();) {
      size_t space = s.reply.find(' ', start);
      size_t end = space == std::string::npos ? s.reply.size() : space + 1;
      words.push_back(s.reply.substr(start, end - start));
      start = end;
    }
    for (const auto& word : words) {
      json::Writer w;
      w.beginObject().member("id", "chatcmpl-fake").member("object", "chat.completion.chunk").member("model", model);
      w.key("choices").beginArray().beginObject().memberInt("index", 0);
      w.key("delta").beginObject().member("content", word).endObject();
      w.key("finish_reason").null().endObject().endArray().endObject();
      // The blank line is what ends an event in the stream.
      asio::write(sock, asio::buffer("data: " + w.take() + "\n\n"), ec);
      if (ec) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(s.pieceMs));
      // A client that closed its end shows up as a readable socket with nothing to read.
      char probe;
      // Without this the receive would wait for the client to send something. Peeking leaves any
      // byte that did arrive in the socket.
      sock.non_blocking(true);
      size_t n = sock.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
      // Back to blocking before the next write, which must wait when the send buffer is full.
      sock.non_blocking(false);
      // would_block is the normal case: the client is still there and silent. Zero bytes without
      // an error means it closed its end.
      if ((!ec && n == 0) || (ec && ec != asio::error::would_block)) return false;
      ec = {};
    }
    asio::write(sock, asio::buffer(std::string("data: [DONE]\n\n")), ec);
    return !ec;
  }

  static std::string modelOf(const std::string& request) {
    boost::system::error_code ec;
    auto v = bj::parse(request, ec);
    if (!ec && v.is_object())
      if (auto* m = v.get_object().if_contains("model"); m && m->is_string()) return std::string(m->get_string());
    return "fake-model";
  }

  // The usage figures are constants, whatever the lengths of prompt and reply.
  static std::string completion(const std::string& request, const std::string& reply) {
    std::string model = modelOf(request);
    json::Writer w;
    w.beginObject().member("id", "chatcmpl-fake").memberInt("created", 1700000000).member("model", model);
    w.key("choices").beginArray().beginObject().memberInt("index", 0);
    w.key("message").beginObject().member("role", "assistant").member("content", reply).endObject();
    w.member("finish_reason", "stop").endObject().endArray();
    w.key("usage").beginObject().memberInt("prompt_tokens", 10).memberInt("completion_tokens", 5);
    w.memberInt("total_tokens", 15).endObject().endObject();
    return w.take();
  }

  // Members of the wrong type are ignored, and text that is not a JSON object installs the plain
  // defaults. Parsing is done before the lock is taken.
  void setScript(const std::string& text) {
    Script s;
    boost::system::error_code ec;
    auto v = bj::parse(text, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.get_object();
      if (auto* x = o.if_contains("reply"); x && x->is_string()) s.reply = std::string(x->get_string());
      if (auto* x = o.if_contains("body"); x && x->is_string()) s.body = std::string(x->get_string());
      if (auto* x = o.if_contains("delay_ms"); x && x->is_number()) s.delayMs = x->to_number<int64_t>();
      if (auto* x = o.if_contains("stall_ms"); x && x->is_number()) s.stallMs = x->to_number<int64_t>();
      if (auto* x = o.if_contains("status"); x && x->is_number()) s.status = x->to_number<int>();
      if (auto* x = o.if_contains("piece_ms"); x && x->is_number()) s.pieceMs = x->to_number<int64_t>();
    }
    std::lock_guard lk(m_);
    script_ = s;
  }

  std::string requests() {
    std::lock_guard lk(m_);
    json::Writer w;
    w.beginArray();
    for (const auto& r : received_)
      w.beginObject().member("path", r.path).member("authorization", r.authorization).member("body", r.body)
          .memberBool("aborted", r.aborted).endObject();
    w.endArray();
    return w.take();
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 400: return "Bad Request";
      case 401: return "Unauthorized";
      case 404: return "Not Found";
      case 429: return "Too Many Requests";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  // Content-Length marks where the body ends, so the connection can stay open for another request.
  static bool send(tcp::socket& sock, int status, const std::string& why, const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + why +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(text), ec);
    return !ec;
  }

  // Guards script_ and received_.
  std::mutex m_;
  Script script_;
  std::vector<Received> received_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("scriptable chat-completion service for tests", "halyx-fake-llm");
  int port = 7020;
  Script script;
  app.add_option("-p,--port", port, "TCP port on 127.0.0.1")->capture_default_str();
  app.add_option("--reply", script.reply, "text of every reply")->capture_default_str();
  app.add_option("--delay-ms", script.delayMs, "wait before answering");
  app.add_option("--stall-ms", script.stallMs, "stall after half of the body");
  app.add_option("--status", script.status, "HTTP status of every reply");
  app.add_option("--body", script.body, "body sent instead of a completion");
  CLI11_PARSE(app, argc, argv);
  // A write to a connection the client has closed should come back as an error code, not end the
  // process by signal.
  std::signal(SIGPIPE, SIG_IGN);

  Service service(script);
  // Never run: every socket operation here is synchronous, and the context is only needed to
  // create the sockets.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  acceptor.open(at.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "ERROR: listen on 127.0.0.1:" << port << ": " << ec.message() << "\n";
    return 1;
  }
  // Printed once the port is listening, and flushed by endl, so a process reading the output can
  // take the line as the sign to connect.
  std::cout << "halyx-fake-llm listening on 127.0.0.1:" << port << std::endl;
  for (;;) {
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (ec) continue;
    // A thread per connection lets delays and stalls hold up only their own client. The detached
    // threads may keep a reference to service because this loop never returns.
    std::thread([&service, s = std::move(sock)]() mutable { service.serve(std::move(s)); }).detach();
  }
}
