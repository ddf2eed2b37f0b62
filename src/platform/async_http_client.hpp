// Outbound HTTP that holds no thread while it waits: libcurl's multi interface on one event
// thread of its own, driven by an Asio loop (socket readiness and curl's timer). Thousands of
// calls may wait at once, each costing a socket and a little memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/http_client.hpp"

namespace halyx::httpclient {

class AsyncHttpClient {
 public:
  // Calls waiting at once; one more fails at once. Each holds a socket (and, behind it, usually
  // a client's connection), so this stays well inside the process's descriptor limit.
  static constexpr size_t kMaxInFlight = 8192;

  explicit AsyncHttpClient(size_t maxInFlight = kMaxInFlight);
  // Transfers still under way end with "context canceled".
  ~AsyncHttpClient();
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

  using Done = std::function<void(Result<ExchangeResponse>)>;
  // Starts an exchange (texts and limits as `httpclient::exchange`); `done` runs once, on the
  // event thread.
  void start(ExchangeRequest req, Done done);
  // The exchange awaited: the calling coroutine resumes on its own executor.
  boost::asio::awaitable<Result<ExchangeResponse>> exchange(ExchangeRequest req);
  // Ends every transfer under way, and any started later, with "context canceled".
  void abandon();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace halyx::httpclient
