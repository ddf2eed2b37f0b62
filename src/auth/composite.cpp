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
    c->name_ += (i ? "+" : "") + list[i]->GetName();
  }
  c->name_ += ")";
  c->adapters_ = std::move(list);
  return c;
}

bool CompositeAdapter::verifiesLocally(const std::string& token) const {
  for (const auto& a : adapters_)
    if (auto* keys = dynamic_cast<const APIKeyAdapter*>(a.get()); keys && keys->holds(token)) return true;
  return false;
}

Result<TokenInfo> CompositeAdapter::VerifyToken(const std::string& token) const {
  for (const auto& a : adapters_)
    if (auto* keys = dynamic_cast<const APIKeyAdapter*>(a.get()); keys && keys->holds(token))
      return keys->VerifyToken(token);
  std::optional<Error> last;
  for (const auto& a : adapters_) {
    auto info = a->VerifyToken(token);
    if (info) return info;
    last = info.error();
  }
  return fail(errorf("all authentication methods failed, last error: %w", *last));
}

}  // namespace halyx::auth
