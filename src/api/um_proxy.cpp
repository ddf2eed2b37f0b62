#include "api/um_proxy.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/path_clean.hpp"
#include "foundation/apiframe/cookies.hpp"
#include "core/format.hpp"
#include "foundation/logger/log.hpp"
#include "platform/async_http_client.hpp"
#include "platform/http/http_context.hpp"
#include "platform/http_client.hpp"
#include "platform/json_writer.hpp"
#include "platform/metrics/catalog.hpp"

namespace halyx::api {

namespace bj = boost::json;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kUMSTimeout = std::chrono::seconds(30);
constexpr std::string_view kProxyPrefix = "/api/um/";
// What the browser is told when the service cannot be reached or does not answer in time.
constexpr const char* kUnavailable = "user service unavailable";

// Headers that describe one hop's connection or framing: the client library makes its own.
bool hopHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Trailer",
                             "Upgrade", "Proxy-Connection"})
    if (boost::beast::iequals(name, h)) return true;
  return false;
}

// The text of a top-level member of a JSON object as it was sent (the body parsed already, so it
// is valid JSON); "" when absent.
std::string_view rawMember(std::string_view doc, std::string_view key) {
  size_t i = doc.find('{');
  if (i == std::string_view::npos) return {};
  auto skipSpace = [&] { while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\r' || doc[i] == '\n')) ++i; };
  auto skipString = [&] {  // at the opening quote
    for (++i; i < doc.size() && doc[i] != '"'; ++i)
      if (doc[i] == '\\') ++i;
    ++i;
  };
  ++i;
  while (i < doc.size()) {
    skipSpace();
    if (i >= doc.size() || doc[i] != '"') return {};
    size_t keyStart = i;
    skipString();
    std::string_view name = doc.substr(keyStart + 1, i - keyStart - 2);
    skipSpace();
    ++i;  // the colon
    skipSpace();
    size_t valueStart = i;
    int depth = 0;
    for (; i < doc.size(); ++i) {
      char c = doc[i];
      if (c == '"') {
        skipString();
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    std::string_view value = doc.substr(valueStart, i - valueStart);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
      value.remove_suffix(1);
    if (name == key) return value;
    if (i < doc.size() && doc[i] == ',') ++i;
    else return {};
  }
  return {};
}

// The proxy's own error document: {"code":500,"data":<the service's data as sent>,"mesg":...} and
// a line feed.
void replyError(http::HttpContext& ctx, const std::string& message, std::string_view rawData) {
  ctx.response = http::Response{};
  ctx.response.version(ctx.request.version());
  ctx.response.keep_alive(ctx.request.keep_alive());
  ctx.response.result(bhttp::status::ok);
  ctx.response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::string doc = "{\"code\":500";
  if (!rawData.empty()) doc.append(",\"data\":").append(rawData);
  if (!message.empty()) {
    doc += ",\"mesg\":";
    json::appendQuoted(doc, message);
  }
  doc += "}\n";
  ctx.response.body() = std::move(doc);
}

// Reads a sign-in reply; sets the cookie when it says the sign-in succeeded. A reply that is not
// such JSON (or whose members have other types) is an error.
Status takeSignIn(http::HttpContext& ctx, const std::string& body, std::string_view* rawData) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return fail(ec.message());
  if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(v.is_array() ? "array" : "value") +
                                  " into a sign-in reply");
  const auto& reply = v.get_object();
  *rawData = rawMember(body, "data");
  auto typed = [](const bj::object& o, std::string_view key, bool number) -> Status {
    auto* m = o.if_contains(key);
    if (!m || m->is_null() || (number ? m->is_number() : m->is_string())) return {};
    return fail("json: cannot unmarshal the member \"" + std::string(key) + "\" of the sign-in reply");
  };
  if (auto st = typed(reply, "code", true); !st) return st;
  if (auto st = typed(reply, "mesg", false); !st) return st;
  auto* code = reply.if_contains("code");
  auto* data = reply.if_contains("data");
  bool succeeded = code && code->is_number() && code->to_number<double>() == 200;
  if (!succeeded || !data || data->is_null()) return {};
  if (!data->is_object()) return fail("json: cannot unmarshal the sign-in reply's data into an object");
  for (std::string_view key : {"token", "name", "login"})
    if (auto st = typed(data->get_object(), key, false); !st) return st;
  auto* token = data->get_object().if_contains("token");
  apiframe::SetCookie(ctx, "t", token && token->is_string() ? std::string_view(token->get_string()) : std::string_view(),
                      apiframe::WithMaxAge(kTokenCookieMaxAge));
  return {};
}

// The request as it goes on to the service; nullopt when it is refused here (answered).
std::optional<httpclient::ExchangeRequest> forwarded(const std::string& umsBase, http::HttpContext& ctx) {
  const auto& req = ctx.request;
  std::string_view target = req.target();
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // The path goes on as it came; once decoded it must still lie below /api/um/.
  std::string decoded;
  if (!percentDecode(rawPath, &decoded) || !cleanURLPath(decoded).starts_with(kProxyPrefix)) {
    Log("handleUMSProxy: refused {{path}}: it leaves /api/um/ once decoded", "path", std::string(rawPath));
    ctx.replyText(bhttp::status::bad_request, "invalid path");
    return std::nullopt;
  }
  httpclient::ExchangeRequest out{.method = std::string(req.method_string()),
                                  .url = umsBase + std::string(rawPath) + "?" + std::string(rawQuery),
                                  .body = req.body(),
                                  .timeout = kUMSTimeout};
  for (const auto& field : req)
    if (!hopHeader(field.name_string())) out.headers.emplace_back(field.name_string(), field.value());
  out.sendOnlyTheseHeaders = true;
  if (!out.body.empty()) out.headers.emplace_back("Content-Length", std::to_string(out.body.size()));
  return out;
}

// Every failure is logged in full; the browser is told only what it can act on.
void logFailure(const http::HttpContext& ctx, const Error& e) {
  std::string_view target = ctx.request.target();
  Log("handleUMSProxy: {{method}} {{path}} failed: {{e}}", "method", std::string(ctx.request.method_string()), "path",
      std::string(target.substr(0, target.find('?'))), "e", e);
}

void answer(http::HttpContext& ctx, Result<httpclient::ExchangeResponse> res) {
  if (!res) {
    logFailure(ctx, res.error());
    // The service's address and the transport's details stay in the log.
    replyError(ctx, kUnavailable, "");
    return;
  }
  for (const auto& [name, value] : res->headers)
    if (!hopHeader(name)) ctx.response.insert(name, value);
  // An answer to HEAD has no body to measure: the length is the one the service gave.
  if (ctx.request.method() == bhttp::verb::head)
    for (const auto& [name, value] : res->headers)
      if (boost::beast::iequals(name, "Content-Length")) ctx.response.set(bhttp::field::content_length, value);
  std::string_view target = ctx.request.target();
  std::string path;
  if (percentDecode(target.substr(0, target.find('?')), &path) && path == "/api/um/login" &&
      ctx.request.method() == bhttp::verb::post) {
    std::string_view rawData;
    if (auto st = takeSignIn(ctx, res->body, &rawData); !st) {
      logFailure(ctx, errorf("unreadable sign-in reply: %w", st.error()));
      replyError(ctx, st.error().message(), rawData);
      return;
    }
  }
  ctx.response.result(static_cast<unsigned>(res->status));
  ctx.response.body() = std::move(res->body);
}

}  // namespace

boost::asio::awaitable<void> handleUMSProxy(const std::string& umsBase, httpclient::AsyncHttpClient& client,
                                            http::HttpContext& ctx) {
  auto out = forwarded(umsBase, ctx);
  if (!out) co_return;
  const auto started = std::chrono::steady_clock::now();
  auto res = co_await client.exchange(std::move(*out));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // Any answer the service gave counts as answered, its own refusals included.
  metrics::userServiceCalls().done(res ? metrics::Outcome::Ok : metrics::Outcome::Error, took.count());
  answer(ctx, std::move(res));
}

}  // namespace halyx::api
