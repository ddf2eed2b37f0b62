#include "auth/adapter.hpp"

namespace halyx::auth {

std::string shortToken(std::string_view token) { return std::string(token.substr(0, 8)) + "..."; }

// Leaves `unanswered` false, so a failure from VerifyToken counts as a definite refusal.
boost::asio::awaitable<Verification> Adapter::verify(const std::string& token) const {
  co_return Verification{VerifyToken(token)};
}

}  // namespace halyx::auth
