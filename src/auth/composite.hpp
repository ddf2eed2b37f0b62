// Several adapters tried in order; the first to accept a token wins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/adapter.hpp"

namespace halyx::auth {

class APIKeyAdapter;

class CompositeAdapter : public Adapter {
 public:
  std::string GetName() const override { return name_; }
  // A token that is exactly a configured API key is settled by the API-key adapter at once: agent
  // keys never leave the server. Every other token goes through the adapters in order.
  Result<TokenInfo> VerifyToken(const std::string& token) const override;
  // The same order; no thread is held while an entry waits for its service. `unanswered` when
  // no entry accepted and one of them could not give a definite answer.
  boost::asio::awaitable<Verification> verify(const std::string& token) const override;
  // A configured API key is settled without asking anyone.
  std::optional<Result<TokenInfo>> settledNow(const std::string& token) const override;

 private:
  friend Result<std::shared_ptr<CompositeAdapter>> NewCompositeAdapter(std::vector<std::shared_ptr<Adapter>> list);
  const APIKeyAdapter* keyHolder(const std::string& token) const;

  std::vector<std::shared_ptr<Adapter>> adapters_;
  std::string name_;
};

// Fails for an empty list or an absent entry; the name is "composite(" + names joined by "+" + ")".
Result<std::shared_ptr<CompositeAdapter>> NewCompositeAdapter(std::vector<std::shared_ptr<Adapter>> list);

}  // namespace halyx::auth
