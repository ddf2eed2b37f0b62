#include "api/um_proxy.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/path_clean.hpp"
#include "foundation/apiframe/cookies.hpp"
#include "platform/blocking.hpp"
#include "platform/http/http_context.hpp"
#include "platform/http_client.hpp"
#include "platform/json_writer.hpp"

namespace halyx::api {

namespace bj = boost::json;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kUMSTimeout = std::chrono::seconds(30);
constexpr std::string_view kProxyPrefix = "/api/um/";

// Headers that describe one hop's connection or framing: the client library makes its own.
bool hopHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Trailer",
                             "Upgrade", "Proxy-Connection"})
    if (boost::beast::iequals(name, h)) return true;
  return false;
}

// The proxy's own error document: {"code":500,"data":<the service's data>,"mesg":...} and a line feed.
void replyError(http::HttpContext& ctx, const std::string& message, const std::string& rawData) {
  ctx.response = http::Response{};
  ctx.response.version(ctx.request.version());
  ctx.response.keep_alive(ctx.request.keep_alive());
  ctx.response.result(bhttp::status::ok);
  ctx.response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  json::Writer w;
  w.beginObject().memberInt("code", 500);
  if (!rawData.empty()) {
    w.key("data");
    boost::system::error_code ec;
    bj::value data = bj::parse(rawData, ec);
    if (ec) w.null(); else w.value(data);
  }
  if (!message.empty()) w.member("mesg", message);
  w.endObject();
  ctx.response.body() = w.take() + "\n";
}

// Reads a sign-in reply; sets the cookie when it says the sign-in succeeded. A reply that is not
// such JSON is an error.
Status takeSignIn(http::HttpContext& ctx, const std::string& body, std::string* rawData) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return fail(ec.message());
  if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(v.is_array() ? "array" : "value") +
                                  " into a sign-in reply");
  const auto& reply = v.get_object();
  if (auto* data = reply.if_contains("data")) *rawData = bj::serialize(*data);
  auto* code = reply.if_contains("code");
  if (code && !code->is_number()) return fail("json: the sign-in reply's code is not a number");
  auto* data = reply.if_contains("data");
  bool succeeded = code && code->to_number<double>() == 200;
  if (!succeeded || !data || data->is_null()) return {};
  if (!data->is_object()) return fail("json: the sign-in reply's data is not an object");
  auto* token = data->get_object().if_contains("token");
  if (token && !token->is_string()) return fail("json: the sign-in reply's token is not a string");
  apiframe::SetCookie(ctx, "t", token ? std::string_view(token->get_string()) : std::string_view(),
                      apiframe::WithMaxAge(kTokenCookieMaxAge));
  return {};
}

void proxy(const std::string& umsBase, http::HttpContext& ctx) {
  const auto& req = ctx.request;
  std::string_view target = req.target();
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // The path goes on as it came; once decoded it must still lie below /api/um/.
  std::string decoded;
  if (!percentDecode(rawPath, &decoded) || !cleanURLPath(decoded).starts_with(kProxyPrefix)) {
    ctx.replyText(bhttp::status::bad_request, "invalid path");
    return;
  }
  httpclient::ExchangeRequest out{.method = std::string(req.method_string()),
                                  .url = umsBase + std::string(rawPath) + "?" + std::string(rawQuery),
                                  .body = req.body(),
                                  .timeout = kUMSTimeout};
  for (const auto& field : req)
    if (!hopHeader(field.name_string())) out.headers.emplace_back(field.name_string(), field.value());
  if (!out.body.empty()) out.headers.emplace_back("Content-Length", std::to_string(out.body.size()));
  auto res = httpclient::exchange(out);
  if (!res) {
    replyError(ctx, res.error().message(), "");
    return;
  }
  for (const auto& [name, value] : res->headers)
    if (!hopHeader(name)) ctx.response.insert(name, value);
  if (rawPath == "/api/um/login" && req.method() == bhttp::verb::post) {
    std::string rawData;
    if (auto st = takeSignIn(ctx, res->body, &rawData); !st) {
      replyError(ctx, st.error().message(), rawData);
      return;
    }
  }
  ctx.response.result(static_cast<unsigned>(res->status));
  ctx.response.body() = std::move(res->body);
}

}  // namespace

boost::asio::awaitable<void> handleUMSProxy(const std::string& umsBase, boost::asio::thread_pool& pool,
                                            http::HttpContext& ctx) {
  co_await onBlockingPool(pool, [&] { proxy(umsBase, ctx); });
}

}  // namespace halyx::api
