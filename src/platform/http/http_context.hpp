// One HTTP request as a handler sees it: the request, the response it fills, the router's
// wildcard values, and the connection for handlers that take it over (WebSocket upgrades).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace halyx::http {

class BodySpool;

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// A plain-text answer: the text and a line feed, with the nosniff header.
void replyText(Response& res, bhttp::status status, std::string_view text);

class HttpContext {
 public:
  HttpContext(Request& req, beast::tcp_stream& stream, std::map<std::string, std::string> params,
              beast::flat_buffer* readAhead = nullptr)
      : request(req), stream_(stream), params_(std::move(params)), readAhead_(readAhead) {
    response.version(req.version());
    response.keep_alive(req.keep_alive());
  }

  Request& request;
  Response response;

  // The value of a {name} or {name...} wildcard of the matched pattern ("" when absent).
  std::string_view pathValue(std::string_view name) const {
    auto it = params_.find(std::string(name));
    return it == params_.end() ? std::string_view() : std::string_view(it->second);
  }

  beast::tcp_stream& stream() { return stream_; }
  // Bytes the client sent right behind this request, already read from the stream (a handler
  // that takes the connection over must not lose them); taken out of the listener's buffer.
  std::string takeReadAhead() {
    if (!readAhead_ || readAhead_->size() == 0) return {};
    std::string bytes(static_cast<const char*>(readAhead_->data().data()), readAhead_->size());
    readAhead_->consume(readAhead_->size());
    return bytes;
  }
  beast::flat_buffer* readAheadBuffer() const { return readAhead_; }
  // The handler has taken the connection over; no response is written for it.
  void detach() { detached_ = true; }
  // The body was larger than the route allows and was not read (RouteOptions::maxBodyBytes).
  bool bodyTooLarge() const { return bodyTooLarge_; }
  void setBodyTooLarge() { bodyTooLarge_ = true; }
  // The body, when the route keeps large ones in a file (request.body() is then empty).
  const BodySpool* spooledBody() const { return spooledBody_; }
  void setSpooledBody(const BodySpool* spool) { spooledBody_ = spool; }
  bool detached() const { return detached_; }

  // The first value of a query parameter, percent-decoded ("" when absent).
  std::string query(std::string_view name) const;
  // The first non-empty value of a cookie of that name ("" when it was only sent empty), if present.
  std::optional<std::string> cookie(std::string_view name) const;
  // Every cookie sent, name and value, in the order sent (a value's quotes removed).
  std::vector<std::pair<std::string, std::string>> cookies() const;

  // A plain-text reply: the text and a line feed, with the nosniff header.
  void replyText(bhttp::status status, std::string_view text) { http::replyText(response, status, text); }
  // A JSON reply with the given body, as written.
  void replyJSON(bhttp::status status, std::string body);

 private:
  beast::tcp_stream& stream_;
  std::map<std::string, std::string> params_;
  beast::flat_buffer* readAhead_;
  bool detached_ = false;
  bool bodyTooLarge_ = false;
  const BodySpool* spooledBody_ = nullptr;
};

}  // namespace halyx::http
