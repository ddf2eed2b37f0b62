/*
 * Accepts TCP connections and runs one coroutine for each, which reads requests in turn, has the
 * router pick a route and writes the answer. Headers are read before the body, because the matched
 * route decides the size limit, the spooling and who answers an oversized body. Requests refused
 * early get a self-contained, closing answer; the others go through dispatch, which runs the
 * handler and turns its exceptions into a 500. Bytes read beyond one request stay in a buffer for
 * the next. A listen() must succeed before serve(), and the server must outlive its connections.
 */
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
#include "platform/http/body_reader.hpp"
#include "platform/http/form_reader.hpp"
#include "platform/http/origin.hpp"
#include "core/path_clean.hpp"
#include "core/text_forms.hpp"

namespace halyx::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// With as_tuple a failed operation hands back its error code in the result tuple instead of
// throwing, so the co_awaits using this token check ec where they need to.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void replyText(Response& res, bhttp::status status, std::string_view text) {
  res.result(status);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  // No Content-Length is set here; finish() adds it once the body is final.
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
      // The header moves past this part before any check, so the continue below cannot loop
      // forever. From `a=1; b="x"; c; =z` come a with 1 and b with x; c has no '=' and the last
      // part has no name, so both are dropped.
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = part.substr(eq + 1);
      // The size check keeps a lone quote as it is, since it would be both front and back.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(part.substr(0, eq), value);
    }
  }
  return out;
}

// With "sid=; sid=7" the result is "7": an empty value is only remembered in `found` and returned
// if no later cookie of that name has a value.
std::optional<std::string> HttpContext::cookie(std::string_view name) const {
  std::optional<std::string> found;
  for (auto& [n, v] : cookies()) {
    if (n != name) continue;
    if (!v.empty()) return v;
    if (!found) found = v;
  }
  return found;
}

void HttpContext::replyJSON(bhttp::status status, std::string body) {
  response.result(status);
  response.set(bhttp::field::content_type, "application/json");
  response.body() = std::move(body);
}

namespace {

// An answer for a request the listener itself refuses; the connection is closed after it.
Response refusal(bhttp::status status, std::string_view text = {}) {
  // These answers bypass finish(), so the version, the closing Connection header and the payload
  // length are all set here.
  Response res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = text.empty() ? std::to_string(static_cast<int>(status)) + " " + std::string(bhttp::obsolete_reason(status))
                            : std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Meant for errors that isParseError accepts; a parser error other than the two limits becomes a
// 400.
bhttp::status statusForReadError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  return bhttp::status::bad_request;
}

// A request the parser refused, as opposed to a client that went away.
bool isParseError(const boost::system::error_code& ec) {
  // Any Beast HTTP error would do here: it only lends its category for the comparison. Timeouts
  // and socket errors belong to other categories, and the two codes excluded below mean the peer
  // closed between messages or in the middle of one.
  static const boost::system::error_code httpError = bhttp::error::bad_target;
  return ec.category() == httpError.category() && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// Fills in the headers every response carries and drops the body of an answer to HEAD.
void finish(Response& res, const Request& req) {
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, text::httpDate(std::chrono::system_clock::now()));
  // An answer that never has a body says nothing of a length: a 304's Content-Length would
  // have to be the file's, and 0 would tell a cache the file is empty.
  unsigned status = res.result_int();
  if (status / 100 == 1 || status == 204 || status == 304) {
    res.body().clear();
    res.erase(bhttp::field::content_length);
    return;
  }
  // An answer to HEAD whose handler knows the length without the body (a proxied one) keeps it.
  if (req.method() == bhttp::verb::head && res.body().empty() && res.has_content_length()) return;
  // Sets the length from the real body, which is why a HEAD answer loses its body only afterwards:
  // a "404 page not found" with its line feed still announces 19 bytes.
  res.prepare_payload();
  if (req.method() == bhttp::verb::head) {
    auto len = res.body().size();
    res.body().clear();
    res.set(bhttp::field::content_length, std::to_string(len));
  }
}

// Answers redirects and routing misses directly, and runs the handler on a second context that
// carries the wildcard values. The match is taken by value, so the coroutine owns the pattern and
// parameters while the handler is suspended.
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
  // The second context starts with clear flags, so what session() recorded about the body has to
  // be carried over, or the handler would take an oversized or spooled body for an empty one.
  if (ctx.bodyTooLarge()) routed.setBodyTooLarge();
  routed.setSpooledBody(ctx.spooledBody());
  std::exception_ptr failure;
  try {
    co_await (*m.handler)(routed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Stays as it is when the thrown object is not a std::exception.
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (events.handlerFailed) events.handlerFailed(m.pattern, what);
    // A connection the handler has taken over may already speak another protocol, so no 500 is
    // written into it.
    if (routed.detached()) {
      ctx.detach();
      co_return;
    }
    ctx.response = Response{};
    // The version goes first because Beast chooses the Connection header for keep_alive() by it.
    ctx.response.version(req.version());
    ctx.response.keep_alive(false);
    ctx.replyText(bhttp::status::internal_server_error, "Internal Server Error");
    co_return;
  }
  if (routed.detached()) ctx.detach();
  ctx.response = std::move(routed.response);
}

// Counts one request under its route once it is answered, timed from the end of its headers.
class RequestTally {
 public:
  // A request without a route series is counted under the shared "unmatched" one, so series_ is
  // never null.
  explicit RequestTally(metrics::RouteSeries* series) : series_(series ? series : &unmatched()) {}
  void answered(unsigned status) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
    series_->done(status, took.count());
  }

 private:
  static metrics::RouteSeries& unmatched() {
    static metrics::RouteSeries& s = metrics::routeSeries("unmatched");
    return s;
  }
  metrics::RouteSeries* series_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

asio::awaitable<void> discardRest(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMaxDiscard = 64u << 20;
  // Set once, outside the loop, so the two seconds cover the whole discard and a client that keeps
  // sending cannot extend them.
  stream.expires_after(kLinger);
  for (size_t total = 0; total < kMaxDiscard;) {
    // Nothing is committed, so each read reuses the same space. This also throws away any
    // read-ahead, so the connection cannot serve another request afterwards.
    buffer.clear();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kAwait);
    if (ec) break;
    total += n;
  }
}

// Writes a refusal and closes. With a body still on its way, what follows is read and dropped
// for a moment, so the client sees the answer rather than a reset connection.
asio::awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, Response res, bool bodyPending) {
  stream.expires_after(std::chrono::seconds(10));
  auto [ec, n] = co_await bhttp::async_write(stream, res, kAwait);
  // Only the sending side is closed: the client sees the end of the answer while its remaining
  // body can still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && bodyPending) co_await discardRest(stream, buffer);
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, const Router& router, ServerLimits limits, ServerEvents events)
    : ioc_(ioc), router_(router), limits_(limits), events_(std::move(events)), acceptor_(ioc) {}

Status HttpServer::listen(uint16_t port) {
  port_ = port;
  tcp::endpoint ep(asio::ip::address_v6::any(), port);
  boost::system::error_code ec;
  // Opened only to learn whether the host supports IPv6, and closed again on return. If it does,
  // the IPv6 wildcard address serves IPv4 clients too, since bindAndListen turns v6_only off.
  tcp::acceptor probe(ioc_);
  probe.open(ep.protocol(), ec);
  if (ec) ep = tcp::endpoint(asio::ip::address_v4::any(), port);  // no IPv6 on this host
  return bindAndListen(ep, ":" + std::to_string(port));
}

Status HttpServer::listen(const std::string& host, uint16_t port) {
  port_ = port;
  boost::system::error_code ec;
  // Parses a literal address and looks up no names, so "localhost" fails here. In the shown form,
  // IPv6 is bracketed to keep the port apart: "::1" with port 8080 becomes "[::1]:8080".
  auto address = asio::ip::make_address(host, ec);
  std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (ec) return fail(Error("listen tcp " + shown + ": " + ec.message()));
  return bindAndListen(tcp::endpoint(address, port), shown);
}

// Can succeed only once per server: a second call finds the acceptor already open and fails at the
// "socket" step. Both options are set before bind, where they take effect.
Status HttpServer::bindAndListen(tcp::endpoint ep, const std::string& shown) {
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  std::string prefix = "listen tcp " + shown + ": ";
  // Captures ec by reference, so it reports whichever step failed last.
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
  // Set before the acceptor closes, so that serve() sees it when the pending accept is aborted and
  // returns success instead of an accept error. Sessions do not look at it and run on until they
  // end.
  closed_ = true;
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::any_io_executor HttpServer::connectionExecutor() {
  // Any other value, the default 0 included, gets a strand.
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
        // Waits 5, 10, 20 and so on up to 640 ms, then stays at 1000; the next successful accept
        // starts again from 5.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      co_return fail(Error("accept tcp :" + std::to_string(port_) + ": " + ec.message()));
    }
    backoff = std::chrono::milliseconds(5);
    // Taken before the socket is moved into session(), which leaves nothing to ask.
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
    // A first request goes straight to the header timeout, and so does one whose first bytes
    // arrived behind the previous request.
    if (!first && buffer.size() == 0) {
      // Between requests: wait for the next one's first bytes for at most the idle time.
      stream.expires_after(limits_.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
      if (ec) co_return;
      buffer.commit(n);
    }
    // The headers first: the route they name decides whether and how the body is read.
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(limits_.maxHeaderBytes);
    // Beast checks a declared length against this limit while parsing the headers, when the route
    // and its limit are not yet known. The route's limit is applied below.
    head.body_limit(boost::none);
    stream.expires_after(limits_.headerTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, head, kAwait);
    if (ec) {
      if (isParseError(ec)) co_await refuse(stream, buffer, refusal(statusForReadError(ec)), false);
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    const auto& header = head.get();
    RouteMatch route = router_.match(std::string(header.method_string()), std::string(header.target()));
    RequestTally tally(route.series);
    if (crossOrigin(header)) {
      tally.answered(403);
      co_await refuse(stream, buffer, refusal(bhttp::status::forbidden, "cross-origin request refused"), !head.is_done());
      co_return;
    }
    BodyLimits bodyLimits{.maxBytes = route.options.maxBodyBytes > 0 ? route.options.maxBodyBytes : limits_.maxBodyBytes,
                          .spoolAbove = route.options.spoolAboveBytes,
                          .spoolDir = limits_.spoolDir,
                          .minBytesPerSecond = limits_.minBodyBytesPerSecond,
                          .rateWindow = limits_.bodyRateWindow};
    // Only a declared length can be judged here; a chunked body has none and is caught by
    // body.tooLarge after reading. With the default limit of 65536 bytes, a declared 70000 is
    // refused before any of the body is read.
    bool declaredTooLarge = head.content_length() && *head.content_length() > bodyLimits.maxBytes;
    if (declaredTooLarge && !route.options.handlerAnswersTooLarge) {
      tally.answered(413);
      co_await refuse(stream, buffer, refusal(bhttp::status::payload_too_large), true);
      co_return;
    }
    BodyRead body;
    if (declaredTooLarge) {
      // The handler answers this one itself and sees the headers with an empty body.
      body.request = Request(header);
      body.tooLarge = true;
    } else if (head.is_done()) {  // no body: the common case takes no body reader
      // Moves the fields out of the parser, so `header`, which refers into it, must not be used
      // from here on.
      body.request = Request(std::move(head.release().base()));
    } else {
      // Such a client holds its body back until told to go on. Asking only after the checks above
      // spares it sending a body that would be refused.
      if (header[bhttp::field::expect] == "100-continue") {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        co_await bhttp::async_write(stream, cont, kAwait);
      }
      body = co_await readBody(stream, buffer, head, bodyLimits, fileWork_);
    }
    if (body.ec) {
      if (isParseError(body.ec)) co_await refuse(stream, buffer, refusal(statusForReadError(body.ec)), false);
      stream.socket().shutdown(tcp::socket::shutdown_both, body.ec);
      co_return;
    }
    if (body.spoolError) {
      if (events_.connectionFailed) events_.connectionFailed(body.spoolError->message());
      tally.answered(500);
      co_await refuse(stream, buffer, refusal(bhttp::status::internal_server_error), false);
      co_return;
    }
    if (body.tooLarge && !route.options.handlerAnswersTooLarge) {
      tally.answered(413);
      co_await refuse(stream, buffer, refusal(bhttp::status::payload_too_large), true);
      co_return;
    }
    // Clears the deadline left from reading, which would otherwise cut off stream operations while
    // the handler works.
    stream.expires_never();
    Request& req = body.request;
    HttpContext ctx(req, stream, {}, &buffer);
    if (body.tooLarge) ctx.setBodyTooLarge();
    // Points into `body`, which lives until the end of this loop pass and so outlasts the handler.
    if (body.spool) ctx.setSpooledBody(&*body.spool);
    co_await dispatch(std::move(route), events_, ctx);
    // Has to follow dispatch, which replaces the whole response, and precede the write, so that
    // the client is told of the close.
    if (body.tooLarge) ctx.response.keep_alive(false);  // the rest of the body is still on its way
    if (ctx.detached()) {
      tally.answered(101);  // the handler took the connection over (a WebSocket upgrade)
      // The stream is destroyed with this coroutine, so the handler must be done with it or have
      // moved it out by the time it returns.
      co_return;
    }
    finish(ctx.response, req);
    auto [wec, wn] = co_await bhttp::async_write(stream, ctx.response, kAwait);
    // Called after the write, so the measured time includes sending the answer.
    tally.answered(ctx.response.result_int());
    if (wec || !ctx.response.keep_alive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, wec);
      // A body left unread is read and dropped for a moment, so the client sees the answer
      // rather than a reset connection.
      if (body.tooLarge && !wec) co_await discardRest(stream, buffer);
      co_return;
    }
  }
}

bool HttpServer::crossOrigin(const bhttp::request_header<>& req) const {
  if (limits_.sameOriginPrefix.empty() || req.method() == bhttp::verb::get || req.method() == bhttp::verb::head)
    return false;
  std::string_view target = req.target();
  std::string_view raw = target.substr(0, target.find('?'));
  // As the router sees it: decoded, so an escaped letter cannot slip past the prefix.
  std::string path;
  // With a prefix of "/api/", "/%61pi/x" is decoded and matches. A path with a malformed escape is
  // compared as sent.
  if (!percentDecode(raw, &path)) path = std::string(raw);
  if (!cleanURLPath(path).starts_with(limits_.sameOriginPrefix)) return false;
  return !sameOrigin(req[bhttp::field::origin], req[bhttp::field::host]);
}

}  // namespace halyx::http
