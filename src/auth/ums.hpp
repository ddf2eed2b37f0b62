// Humans: tokens verified by the outside user-management service.
#pragma once

#include <chrono>
#include <string>

#include "auth/adapter.hpp"

namespace halyx::auth {

class UMSAdapter : public Adapter {
 public:
  UMSAdapter(std::string endpoint, std::chrono::milliseconds timeout)
      : endpoint_(std::move(endpoint)), timeout_(timeout) {}
  std::string GetName() const override { return "ums"; }
  // GET <endpoint>/api/um/token/verify?t=<token>, within the time-out.
  Result<TokenInfo> VerifyToken(const std::string& token) const override;

 private:
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
};

}  // namespace halyx::auth
