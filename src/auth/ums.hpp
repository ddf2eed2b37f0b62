// Humans: tokens verified by the outside user-management service.
#pragma once

#include <chrono>
#include <string>

#include "auth/adapter.hpp"

namespace halyx::httpclient {
class AsyncHttpClient;
}

namespace halyx::auth {

class UMSAdapter : public Adapter {
 public:
  // `client` makes the calls of `verify` without holding a thread; without one, `verify` blocks.
  UMSAdapter(std::string endpoint, std::chrono::milliseconds timeout, httpclient::AsyncHttpClient* client = nullptr)
      : endpoint_(std::move(endpoint)), timeout_(timeout), client_(client) {}
  std::string GetName() const override { return "ums"; }
  // GET <endpoint>/api/um/token/verify?t=<token>, within the time-out.
  Result<TokenInfo> VerifyToken(const std::string& token) const override;
  // The same request through the event-driven client. A transport failure, a time-out, a
  // status of 500 or more and an unreadable answer are `unanswered`.
  boost::asio::awaitable<Verification> verify(const std::string& token) const override;

 private:
  std::string url(const std::string& token) const;

  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  httpclient::AsyncHttpClient* client_;
};

}  // namespace halyx::auth
