/*
 * Answers repeated token checks from memory and joins simultaneous ones. A check first asks the
 * inner adapter for an immediate answer, then looks for an unexpired entry, and only then makes a
 * call. In the awaited path the first check of a token starts a flight, later ones add themselves
 * to it, and lead() resumes them all. One mutex guards the entries, their order and the flights,
 * and it is not held while the inner adapter is verifying.
 */
#include "auth/cached_adapter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/sha256.hpp"

namespace halyx::auth {

namespace asio = boost::asio;

CachedAdapter::CachedAdapter(std::shared_ptr<const Adapter> inner, std::chrono::milliseconds reuseFor, size_t maxEntries)
    : inner_(std::move(inner)), reuseFor_(reuseFor), maxEntries_(maxEntries) {}

// An expired entry counts as absent here but stays in the map until remember() or forget() removes
// it.
std::optional<TokenInfo> CachedAdapter::recent(const Key& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  return it->second.info;
}

// Storing a token again leaves its old item in the order, so the order has its own limit. With
// maxEntries_ 2, one token stored four times gives one entry and four items; a fifth store drops
// the oldest item first.
void CachedAdapter::remember(const Key& key, const TokenInfo& info) const {
  if (reuseFor_.count() <= 0 || maxEntries_ == 0) return;
  auto now = Clock::now();
  // Drops the front item of the order, and its entry when the item is still the entry's.
  auto dropFront = [&] {
    auto& [k, expires] = order_.front();
    // A differing expiry means the token was stored again later, so the newer entry must survive.
    if (auto it = entries_.find(k); it != entries_.end() && it->second.expires == expires) entries_.erase(it);
    order_.pop_front();
  };
  while (!order_.empty() && order_.front().second <= now) dropFront();
  while (!order_.empty() && (entries_.size() >= maxEntries_ || order_.size() >= 2 * maxEntries_)) dropFront();
  auto expires = now + reuseFor_;
  entries_[key] = Entry{info, expires};
  order_.emplace_back(key, expires);
}

std::optional<Result<TokenInfo>> CachedAdapter::settledNow(const std::string& token) const {
  if (auto own = inner_->settledNow(token)) return own;
  // With reuse off nothing is ever stored, so the digest and the lock can be spared.
  if (reuseFor_.count() <= 0) return std::nullopt;
  Key key = sha256::digest(token);
  std::lock_guard lk(m_);
  if (auto info = recent(key)) return Result<TokenInfo>(*info);
  return std::nullopt;
}

Result<TokenInfo> CachedAdapter::VerifyToken(const std::string& token) const {
  if (auto now = settledNow(token)) return *now;
  auto info = inner_->VerifyToken(token);
  // Only successes are kept; a refused token is asked about again next time.
  if (info) {
    std::lock_guard lk(m_);
    remember(sha256::digest(token), *info);
  }
  return info;
}

void CachedAdapter::forget(const std::string& token) const {
  Key key = sha256::digest(token);
  std::lock_guard lk(m_);
  entries_.erase(key);
  // Erasing the entry is not enough while a call is under way, because its answer would put the
  // entry back.
  if (auto it = flights_.find(key); it != flights_.end()) it->second->forgotten = true;
}

asio::awaitable<Verification> CachedAdapter::verify(const std::string& token) const {
  if (auto own = inner_->settledNow(token)) co_return Verification{*own};
  Key key = sha256::digest(token);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Verification)>(
      [this, &key, &token](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        auto ex = asio::get_associated_executor(*waiting);
        // Resumes the waiting check on its own executor.
        auto resume = [waiting, ex](Verification v) {
          asio::post(ex, [waiting, v = std::move(v)]() mutable { std::move(*waiting)(std::move(v)); });
        };
        // Looking for an entry and joining a flight happen under one lock, so a check cannot miss
        // a flight that finishes between the two steps.
        std::lock_guard lk(m_);
        if (auto info = recent(key)) return resume(Verification{*info});
        // A token with no flight gets a null pointer here, which marks this check as the one to
        // start the call.
        auto& flight = flights_[key];
        bool first = !flight;
        if (first) flight = std::make_shared<Flight>();
        flight->waiters.push_back(std::move(resume));
        if (first) asio::co_spawn(ex, lead(key, token), asio::detached);
      },
      asio::use_awaitable);
}

asio::awaitable<void> CachedAdapter::lead(Key key, std::string token) const {
  Verification v = co_await inner_->verify(token);
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lk(m_);
    auto it = flights_.find(key);
    if (it == flights_.end()) co_return;
    flight = std::move(it->second);
    flights_.erase(it);
    // Storing the answer under the same lock that removes the flight lets the next check find one
    // or the other.
    if (v.info && !flight->forgotten) remember(key, *v.info);
  }
  // The flight has left the map, so no new waiter can join and the list can be walked without the
  // lock.
  for (auto& resume : flight->waiters) resume(v);
}

}  // namespace halyx::auth
