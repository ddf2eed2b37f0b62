// Turning a bare token into an identity: the interface every authentication adapter offers.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace halyx::auth {

struct TokenInfo {
  std::string participantID;  // "user_<id>" or "agent_<16 hex digits>"
  std::string kind;           // "human" or "agent"
  std::string username;       // empty for agents
};

// What a check of a token came to. `unanswered`: there was no definite answer (the service
// could not be reached, timed out or failed), so the token may well be valid.
struct Verification {
  Result<TokenInfo> info;
  bool unanswered = false;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string GetName() const = 0;
  // May block (a network call): run it off the I/O threads.
  virtual Result<TokenInfo> VerifyToken(const std::string& token) const = 0;
  // The same check, holding no thread while an outside service answers: await it on the I/O
  // threads. By default it is VerifyToken, for adapters that never leave the process.
  virtual boost::asio::awaitable<Verification> verify(const std::string& token) const;
  // The answer when it is known at once (an API key, a recently verified token); nullopt when
  // it takes a call.
  virtual std::optional<Result<TokenInfo>> settledNow(const std::string&) const { return std::nullopt; }
  // Drops whatever is remembered of the token (its user signed out).
  virtual void forget(const std::string&) const {}
};

// The first 8 characters followed by "...": all of a token that may be shown anywhere.
std::string shortToken(std::string_view token);

}  // namespace halyx::auth
