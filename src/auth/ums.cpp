/*
 * Asks the user service about a token over HTTP and turns its answer into an identity or an error.
 * The blocking and the awaited check build the same URL and share one reader, which takes the HTTP
 * status first, then the JSON, then the service's own code inside it. Each result passes through
 * counted on its way out, so both ways feed the same metrics.
 */
#include "auth/ums.hpp"

#include <boost/json.hpp>

#include "core/format.hpp"
#include "platform/async_http_client.hpp"
#include "platform/http_client.hpp"
#include "platform/metrics/catalog.hpp"

namespace halyx::auth {

namespace bj = boost::json;

namespace {

// A verification answer is a small JSON object; anything longer is not one.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// What the service's answer says of the token.
Verification readAnswer(long status, const std::string& body) {
  // A 503 leaves the token undecided, while a 404 counts as a definite refusal.
  if (status != 200) return {fail(sprintf("verification failed with status %d", status)), status >= 500};
  // Only the first JSON value of the body counts.
  bj::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // A complete object sets done, and what follows it is ignored; a body cut short, or an empty
  // one, is not done, and finish turns that into an error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return {fail(errorf("failed to decode response: %w", Error(ec.message()))), true};
  bj::value v = p.release();
  if (!v.is_object()) return {fail(errorf("failed to decode response: %w", Error("expected an object"))), true};
  const auto& o = v.get_object();
  int64_t code = 0;
  // A missing or non-numeric code stays 0 and so ends as a refusal below, not as unanswered.
  if (auto* c = o.if_contains("code"); c && c->is_number()) code = c->to_number<int64_t>(ec);
  if (code != 200) {
    std::string mesg;
    if (auto* m = o.if_contains("mesg"); m && m->is_string()) mesg = std::string(m->get_string());
    return {fail(sprintf("verification failed: %s", mesg))};
  }
  TokenInfo info{"user_0", "human", ""};
  if (auto* d = o.if_contains("data"); d && d->is_object()) {
    if (auto* id = d->get_object().if_contains("id"); id && id->is_number())
      info.participantID = "user_" + std::to_string(id->to_number<int64_t>(ec));
    if (auto* name = d->get_object().if_contains("name"); name && name->is_string())
      info.username = std::string(name->get_string());
  }
  return {info};
}

// Counts a verification by how it ended, timed from `started`.
Verification counted(Verification v, std::chrono::steady_clock::time_point started) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  metrics::userServiceCalls().done(v.info ? metrics::Outcome::Ok
                                   : v.unanswered ? metrics::Outcome::Error
                                                  : metrics::Outcome::Refused,
                                   took.count());
  return v;
}

}  // namespace

std::string UMSAdapter::url(const std::string& token) const {
  return endpoint_ + "/api/um/token/verify?t=" + httpclient::queryEscape(token);
}

Result<TokenInfo> UMSAdapter::VerifyToken(const std::string& token) const {
  const auto started = std::chrono::steady_clock::now();
  auto res = httpclient::get(url(token), timeout_);
  // Only info is returned here; the unanswered flag serves just to count the call as an error
  // instead of a refusal.
  if (!res) return counted({fail(errorf("UMS request failed: %w", res.error())), true}, started).info;
  return counted(readAnswer(res->status, res->body), started).info;
}

boost::asio::awaitable<Verification> UMSAdapter::verify(const std::string& token) const {
  const auto started = std::chrono::steady_clock::now();
  if (!client_) {
    // With no client this holds the calling thread for the whole request.
    auto res = httpclient::get(url(token), timeout_);
    if (!res) co_return counted({fail(errorf("UMS request failed: %w", res.error())), true}, started);
    co_return counted(readAnswer(res->status, res->body), started);
  }
  // The token is a reference and is read only before the wait, here for the URL.
  httpclient::ExchangeRequest req{.method = "GET", .url = url(token), .timeout = timeout_, .maxResponseBytes = kMaxAnswerBytes};
  auto res = co_await client_->exchange(std::move(req));
  if (!res) co_return counted({fail(errorf("UMS request failed: %w", res.error())), true}, started);
  co_return counted(readAnswer(res->status, res->body), started);
}

}  // namespace halyx::auth
