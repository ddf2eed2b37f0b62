#include "auth/ums.hpp"

#include <boost/json.hpp>

#include "core/format.hpp"
#include "platform/http_client.hpp"

namespace halyx::auth {

namespace bj = boost::json;

Result<TokenInfo> UMSAdapter::VerifyToken(const std::string& token) const {
  auto res = httpclient::get(endpoint_ + "/api/um/token/verify?t=" + httpclient::queryEscape(token), timeout_);
  if (!res) return fail(errorf("UMS request failed: %w", res.error()));
  if (res->status != 200) return fail(sprintf("verification failed with status %d", res->status));

  // Only the first JSON value of the body counts.
  bj::stream_parser p;
  boost::system::error_code ec;
  p.write_some(res->body.data(), res->body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return fail(errorf("failed to decode response: %w", Error(ec.message())));
  bj::value v = p.release();
  if (!v.is_object()) return fail(errorf("failed to decode response: %w", Error("expected an object")));
  const auto& o = v.get_object();
  int64_t code = 0;
  if (auto* c = o.if_contains("code"); c && c->is_number()) code = c->to_number<int64_t>(ec);
  if (code != 200) {
    std::string mesg;
    if (auto* m = o.if_contains("mesg"); m && m->is_string()) mesg = std::string(m->get_string());
    return fail(sprintf("verification failed: %s", mesg));
  }
  TokenInfo info{"user_0", "human", ""};
  if (auto* d = o.if_contains("data"); d && d->is_object()) {
    if (auto* id = d->get_object().if_contains("id"); id && id->is_number())
      info.participantID = "user_" + std::to_string(id->to_number<int64_t>(ec));
    if (auto* name = d->get_object().if_contains("name"); name && name->is_string())
      info.username = std::string(name->get_string());
  }
  return info;
}

}  // namespace halyx::auth
