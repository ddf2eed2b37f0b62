// Blocking outbound HTTP over libcurl. Call it from the blocking pool, never an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace halyx::httpclient {

struct Response {
  long status = 0;
  std::string statusLine;  // code and reason as received, e.g. "429 Too Many Requests"
  std::string body;
};

struct PostOptions {
  std::vector<std::string> headers;  // "Name: value"
  // The whole exchange must end by then.
  std::chrono::steady_clock::time_point deadline;
  // Once the headers are in, the body fails when no data arrives for this long (0: no limit).
  std::chrono::milliseconds idleLimit{0};
  // When set and true, the request stops with "context canceled".
  const std::atomic<bool>* cancelled = nullptr;
};

// The text of a body that stalled past its idle limit.
std::string idleTimeoutText(std::chrono::milliseconds limit);

// GET with one overall time limit. A transport failure names the URL without its query, so a
// token in the query never reaches an error text.
Result<Response> get(const std::string& url, std::chrono::milliseconds timeout);

// POST that reads the whole reply. Fails with `idleTimeoutText` when the body stalls, and with
// "Post \"<url>\": context deadline exceeded" when the deadline passes first.
Result<Response> post(const std::string& url, const std::string& body, const PostOptions& opts);

// Any request, passed on as given (the sign-in proxy): headers are sent value by value, the body
// as it is; redirects are followed.
struct ExchangeRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30'000};  // for the whole exchange
  // No header of the client library's own (Accept, a form Content-Type) is added.
  bool sendOnlyTheseHeaders = false;
  size_t maxResponseBytes = 16u << 20;  // a longer reply body is an error
};
struct ExchangeResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;
};
// A failure reads like "Post \"http://host/path\": context deadline exceeded" (the URL without its query).
Result<ExchangeResponse> exchange(const ExchangeRequest& req);

// A POST whose reply is read as it arrives (server-sent events). `onData` gets each piece of a
// 2xx reply's body as it comes (returning false ends the transfer); the body of any other reply is
// collected into `errorBody`. Time limits, idle limit and cancellation as for `post`.
struct StreamResult {
  long status = 0;
  std::string statusLine;  // "401 Unauthorized"
  std::string errorBody;   // the body of a reply that is not 2xx
};
Result<StreamResult> postStream(const std::string& url, const std::string& body, const PostOptions& opts,
                                const std::function<bool(std::string_view)>& onData);

// Ends every transfer under way, and any started later, with "context canceled": a process that
// stops waits for no outside service.
void abandonAll();

// "401 Unauthorized" from what follows the protocol in a status line ("401 Unauthorized", or "401"
// from HTTP/2, which sends no reason phrase: the standard phrase for the code stands in).
std::string statusText(std::string_view codeAndReason);

// Escapes a query value (RFC 3986 unreserved characters stay).
std::string queryEscape(std::string_view s);

}  // namespace halyx::httpclient
