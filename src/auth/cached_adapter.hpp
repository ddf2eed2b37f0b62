// An adapter in front of another that spares the user service repeated work: concurrent checks
// of one token share one call, and a successful check is reused for a short time. A token
// revoked at the service is thus still accepted until its entry expires (at most `reuseFor`
// after the check that made it). Entries are keyed by the token's SHA-256 digest, never the
// token itself, and bounded in number: when full, the oldest go first.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "auth/adapter.hpp"

namespace halyx::auth {

class CachedAdapter : public Adapter {
 public:
  // Tokens remembered at once: a few per signed-in user is far more than a server sees in one
  // reuse period; each entry is a digest and a name.
  static constexpr size_t kMaxEntries = 10'000;

  // `reuseFor` 0: nothing is reused (concurrent checks still share their call).
  CachedAdapter(std::shared_ptr<const Adapter> inner, std::chrono::milliseconds reuseFor, size_t maxEntries = kMaxEntries);

  std::string GetName() const override { return inner_->GetName(); }
  Result<TokenInfo> VerifyToken(const std::string& token) const override;
  boost::asio::awaitable<Verification> verify(const std::string& token) const override;
  // The inner adapter's own (API keys), or a success that may still be reused.
  std::optional<Result<TokenInfo>> settledNow(const std::string& token) const override;
  void forget(const std::string& token) const override;

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::string;  // the token's SHA-256 digest
  struct Entry {
    TokenInfo info;
    Clock::time_point expires;
  };
  // One call under way and the checks of the same token waiting for it.
  struct Flight {
    std::vector<std::function<void(Verification)>> waiters;
    bool forgotten = false;  // signed out meanwhile: the answer is not kept
  };

  std::optional<TokenInfo> recent(const Key& key) const;  // under the lock
  void remember(const Key& key, const TokenInfo& info) const;  // under the lock
  // Makes the call for a flight and hands its answer to every waiter.
  boost::asio::awaitable<void> lead(Key key, std::string token) const;

  std::shared_ptr<const Adapter> inner_;
  std::chrono::milliseconds reuseFor_;
  size_t maxEntries_;
  mutable std::mutex m_;
  mutable std::unordered_map<Key, Entry> entries_;
  // Keys in the order they were stored, which is also the order they expire in; an item whose
  // entry was replaced or dropped since is skipped.
  mutable std::deque<std::pair<Key, Clock::time_point>> order_;
  mutable std::unordered_map<Key, std::shared_ptr<Flight>> flights_;
};

}  // namespace halyx::auth
