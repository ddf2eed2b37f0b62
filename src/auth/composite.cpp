/*
 * Combines several adapters into one. Each check first looks through the whole list for an API-key
 * adapter that holds the token, wherever it stands, and lets that one answer. Otherwise the
 * adapters are asked in list order until one accepts, and the last error is reported if none does.
 */
#include "auth/composite.hpp"

#include "auth/apikey.hpp"
#include "core/format.hpp"

namespace halyx::auth {

Result<std::shared_ptr<CompositeAdapter>> NewCompositeAdapter(std::vector<std::shared_ptr<Adapter>> list) {
  if (list.empty()) return fail("no adapters provided");
  auto c = std::shared_ptr<CompositeAdapter>(new CompositeAdapter());
  c->name_ = "composite(";
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) return fail("nil adapter in list");
    // Adapters named "apikey" and "ums" give "composite(apikey+ums)".
    c->name_ += (i ? "+" : "") + list[i]->GetName();
  }
  c->name_ += ")";
  c->adapters_ = std::move(list);
  return c;
}

const APIKeyAdapter* CompositeAdapter::keyHolder(const std::string& token) const {
  for (const auto& a : adapters_)
    if (auto* keys = dynamic_cast<const APIKeyAdapter*>(a.get()); keys && keys->holds(token)) return keys;
  return nullptr;
}

std::optional<Result<TokenInfo>> CompositeAdapter::settledNow(const std::string& token) const {
  if (auto* keys = keyHolder(token)) return keys->VerifyToken(token);
  return std::nullopt;
}

Result<TokenInfo> CompositeAdapter::VerifyToken(const std::string& token) const {
  if (auto* keys = keyHolder(token)) return keys->VerifyToken(token);
  std::optional<Error> last;
  for (const auto& a : adapters_) {
    auto info = a->VerifyToken(token);
    if (info) return info;
    last = info.error();
  }
  // `last` is set here because the factory refuses an empty list, so the loop ran at least once.
  return fail(errorf("all authentication methods failed, last error: %w", *last));
}

}  // namespace halyx::auth

namespace halyx::auth {

boost::asio::awaitable<Verification> CompositeAdapter::verify(const std::string& token) const {
  if (auto* keys = keyHolder(token)) co_return Verification{keys->VerifyToken(token)};
  std::optional<Error> last;
  bool unanswered = false;
  for (const auto& a : adapters_) {
    Verification v = co_await a->verify(token);
    if (v.info) co_return v;
    // One missing answer marks the whole result: if the first adapter times out and the second
    // refuses, the token may still be valid.
    unanswered = unanswered || v.unanswered;
    last = v.info.error();
  }
  co_return Verification{fail(errorf("all authentication methods failed, last error: %w", *last)), unanswered};
}

}  // namespace halyx::auth
