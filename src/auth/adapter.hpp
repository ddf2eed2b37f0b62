// Turning a bare token into an identity: the interface every authentication adapter offers.
#pragma once

#include <string>

#include "core/error.hpp"

namespace halyx::auth {

struct TokenInfo {
  std::string participantID;  // "user_<id>" or "agent_<16 hex digits>"
  std::string kind;           // "human" or "agent"
  std::string username;       // empty for agents
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string GetName() const = 0;
  // May block (a network call): run it off the I/O threads.
  virtual Result<TokenInfo> VerifyToken(const std::string& token) const = 0;
  // Whether VerifyToken settles this token without leaving the process (no blocking call).
  virtual bool verifiesLocally(const std::string&) const { return false; }
};

// The first 8 characters followed by "...": all of a token that may be shown anywhere.
std::string shortToken(std::string_view token);

}  // namespace halyx::auth
