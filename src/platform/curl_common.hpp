// What the libcurl clients of this layer share: one-time set-up, the abandon switch, and how an
// error text shows a URL. Included only by platform sources.
#pragma once

#include <curl/curl.h>

#include <string>

namespace halyx::httpclient::detail {

// Redirects a transfer follows, as the usual HTTP clients do.
inline constexpr long kMaxRedirects = 10;

// curl_global_init, once per process.
void initCurl();
// Whether abandonAll() was called: every transfer ends with "context canceled".
bool abandoned();
// The URL as an error text may show it: without its query, where tokens travel.
std::string shownURL(const std::string& url);
// A progress callback that ends the transfer once abandonAll() was called.
int watchAbandon(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace halyx::httpclient::detail
