#include "platform/http/http_server.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/http_context.hpp"
#include "platform/http/form_reader.hpp"
#include "core/path_clean.hpp"
#include "core/text_forms.hpp"

namespace halyx::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void replyText(Response& res, bhttp::status status, std::string_view text) {
  res.result(status);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
}

std::string HttpContext::query(std::string_view name) const {
  return queryValue(request.target(), name).value_or("");
}

std::vector<std::pair<std::string, std::string>> HttpContext::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : request) {
    if (field.name() != bhttp::field::cookie) continue;
    std::string_view header = field.value();
    while (!header.empty()) {
      auto semi = header.find(';');
      std::string_view part = header.substr(0, semi);
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(part.substr(0, eq), value);
    }
  }
  return out;
}

std::optional<std::string> HttpContext::cookie(std::string_view name) const {
  for (auto& [n, v] : cookies())
    if (n == name) return v;
  return std::nullopt;
}

void HttpContext::replyJSON(bhttp::status status, std::string body) {
  response.result(status);
  response.set(bhttp::field::content_type, "application/json");
  response.body() = std::move(body);
}

namespace {

// An answer for a request the listener itself refuses; the connection is closed after it.
Response refusal(bhttp::status status) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(static_cast<int>(status)) + " " + std::string(bhttp::obsolete_reason(status));
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

bhttp::status statusForReadError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  return bhttp::status::bad_request;
}

// A request the parser refused, as opposed to a client that went away.
bool isParseError(const boost::system::error_code& ec) {
  static const boost::system::error_code httpError = bhttp::error::bad_target;
  return ec.category() == httpError.category() && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// Fills in the headers every response carries and drops the body of an answer to HEAD.
void finish(Response& res, const Request& req) {
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, text::httpDate(std::chrono::system_clock::now()));
  res.prepare_payload();
  if (req.method() == bhttp::verb::head) {
    auto len = res.body().size();
    res.body().clear();
    res.set(bhttp::field::content_length, std::to_string(len));
  }
}

asio::awaitable<void> dispatch(RouteMatch m, const ServerEvents& events, HttpContext& ctx) {
  const Request& req = ctx.request;
  switch (m.kind) {
    case RouteMatch::Kind::Redirect:
      ctx.response.result(bhttp::status::moved_permanently);
      ctx.response.set(bhttp::field::location, m.location);
      if (req.method() == bhttp::verb::get) {
        ctx.response.set(bhttp::field::content_type, "text/html; charset=utf-8");
        ctx.response.body() = "<a href=\"" + m.location + "\">Moved Permanently</a>.\n\n";
      }
      co_return;
    case RouteMatch::Kind::NotFound:
      ctx.replyText(bhttp::status::not_found, "404 page not found");
      co_return;
    case RouteMatch::Kind::MethodNotAllowed:
      ctx.response.set(bhttp::field::allow, m.allow);
      ctx.replyText(bhttp::status::method_not_allowed, "Method Not Allowed");
      co_return;
    case RouteMatch::Kind::Handler:
      break;
  }
  HttpContext routed(ctx.request, ctx.stream(), std::move(m.params), ctx.readAheadBuffer());
  if (ctx.bodyTooLarge()) routed.setBodyTooLarge();
  std::exception_ptr failure;
  try {
    co_await (*m.handler)(routed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (events.handlerFailed) events.handlerFailed(m.pattern, what);
    if (routed.detached()) {
      ctx.detach();
      co_return;
    }
    ctx.response = Response{};
    ctx.response.version(req.version());
    ctx.response.keep_alive(false);
    ctx.replyText(bhttp::status::internal_server_error, "Internal Server Error");
    co_return;
  }
  if (routed.detached()) ctx.detach();
  ctx.response = std::move(routed.response);
}

asio::awaitable<void> discardRest(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMaxDiscard = 64u << 20;
  stream.expires_after(kLinger);
  for (size_t total = 0; total < kMaxDiscard;) {
    buffer.clear();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kAwait);
    if (ec) break;
    total += n;
  }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, const Router& router, ServerLimits limits, ServerEvents events)
    : ioc_(ioc), router_(router), limits_(limits), events_(std::move(events)), acceptor_(ioc) {}

Status HttpServer::listen(uint16_t port) {
  port_ = port;
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v6::any(), port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  } else {  // no IPv6 on this host
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor_.open(ep.protocol(), ec);
  }
  std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  auto failed = [&](std::string_view op) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return fail(Error(prefix + std::string(op) + ": " + msg, std::error_code(ec.value(), std::generic_category())));
  };
  if (ec) return failed("socket");
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return failed("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  return {};
}

void HttpServer::close() {
  closed_ = true;
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::any_io_executor HttpServer::connectionExecutor() {
  if (limits_.ioThreads == 1) return ioc_.get_executor();
  return asio::make_strand(ioc_);
}

asio::awaitable<Status> HttpServer::serve() {
  auto backoff = std::chrono::milliseconds(5);
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(connectionExecutor(), kAwait);
    if (closed_) break;
    if (ec) {
      // Running out of descriptors or a client that gave up is temporary: wait and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space) {
        asio::steady_timer t(ioc_, backoff);
        co_await t.async_wait(kAwait);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      co_return fail(Error("accept tcp :" + std::to_string(port_) + ": " + ec.message()));
    }
    backoff = std::chrono::milliseconds(5);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        if (events_.connectionFailed) events_.connectionFailed(ex.what());
      }
    });
  }
  co_return Status{};
}

asio::awaitable<void> HttpServer::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Between requests: wait for the next one's first bytes for at most the idle time.
      stream.expires_after(limits_.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
      if (ec) co_return;
      buffer.commit(n);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(limits_.maxHeaderBytes);
    parser.body_limit(limits_.maxBodyBytes);
    stream.expires_after(limits_.headerTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    // The route decides how large a body may be; a route with a limit of its own answers a
    // larger body itself, which is then never read.
    RouteMatch route;
    bool tooLarge = false;
    if (!ec) {
      route = router_.match(std::string(parser.get().method_string()), std::string(parser.get().target()));
      uint64_t limit = route.options.maxBodyBytes;
      if (limit > 0) {
        parser.body_limit(limit);
        tooLarge = parser.content_length() && *parser.content_length() > limit;
      }
    }
    if (!ec && !tooLarge && !parser.is_done()) {
      if (parser.get()[bhttp::field::expect] == "100-continue") {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        co_await bhttp::async_write(stream, cont, kAwait);
      }
      if (auto length = parser.content_length()) {
        uint64_t bytes = std::min<uint64_t>(*length, limits_.maxBodyBytes);
        stream.expires_after(limits_.headerTimeout +
                             std::chrono::seconds(bytes / std::max<uint64_t>(limits_.minBodyBytesPerSecond, 1)));
        std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, kAwait);
      } else {
        while (!ec && !parser.is_done()) {
          stream.expires_after(limits_.headerTimeout);
          std::tie(ec, n) = co_await bhttp::async_read_some(stream, buffer, parser, kAwait);
        }
      }
      if (ec == bhttp::error::body_limit && route.options.maxBodyBytes > 0) {
        ec = {};
        tooLarge = true;
      }
    }
    if (ec) {
      if (isParseError(ec)) {
        Response res = refusal(statusForReadError(ec));
        stream.expires_after(limits_.headerTimeout);
        co_await bhttp::async_write(stream, res, kAwait);
      }
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    stream.expires_never();
    Request req = tooLarge ? Request(parser.get().base()) : parser.release();
    HttpContext ctx(req, stream, {}, &buffer);
    if (tooLarge) ctx.setBodyTooLarge();
    co_await dispatch(std::move(route), events_, ctx);
    if (tooLarge) ctx.response.keep_alive(false);  // the rest of the body is still on its way
    if (ctx.detached()) co_return;
    finish(ctx.response, req);
    auto [wec, wn] = co_await bhttp::async_write(stream, ctx.response, kAwait);
    if (wec || !ctx.response.keep_alive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, wec);
      // A body left unread is read and dropped for a moment, so the client sees the answer
      // rather than a reset connection.
      if (tooLarge && !wec) co_await discardRest(stream, buffer);
      co_return;
    }
  }
}

}  // namespace halyx::http
