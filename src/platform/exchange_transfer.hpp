// One exchange (any method, headers value by value, redirects followed) as a libcurl easy
// handle: set up from the request, and read into a response when the transfer ends. The blocking
// client performs it in place; the event-driven client adds it to its multi handle.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/http_client.hpp"

namespace halyx::httpclient {

class ExchangeTransfer {
 public:
  explicit ExchangeTransfer(ExchangeRequest req);
  ExchangeTransfer(const ExchangeTransfer&) = delete;
  ExchangeTransfer& operator=(const ExchangeTransfer&) = delete;

  // The easy handle; null when curl could not make one.
  CURL* handle() const { return curl_.get(); }
  // The outcome once the transfer ended with `rc`; texts as `exchange` documents them.
  Result<ExchangeResponse> finish(CURLcode rc);

 private:
  struct Progress {
    ExchangeResponse* res;
    bool inHeaders = true;
    bool headersDone = false;  // of the final response: time then runs out while reading the body
    size_t maxBody = 0;
    bool tooLarge = false;
  };
  static size_t collectBody(char* data, size_t size, size_t n, void* out);
  static size_t collectHeader(char* data, size_t size, size_t n, void* out);

  ExchangeRequest req_;
  ExchangeResponse res_;
  Progress progress_{.res = &res_};
  std::string prefix_;  // "Post \"http://host/path\": "
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_{nullptr, &curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, &curl_slist_free_all};
};

}  // namespace halyx::httpclient
