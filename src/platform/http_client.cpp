/*
 * Runs HTTP requests on libcurl easy handles, blocking the calling thread until each transfer
 * ends. A plain GET collects its reply through one write callback, while every POST goes through
 * the streaming path, and the whole-reply form is just a reader that appends each piece. During a
 * POST, the header, body and progress callbacks share one progress record on the caller's stack,
 * and its flags later tell apart endings that libcurl reports with the same code. A process-wide
 * flag, polled from the progress callbacks, stops transfers from outside.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "core/text_forms.hpp"
#include "platform/curl_common.hpp"
#include "platform/exchange_transfer.hpp"

namespace halyx::httpclient {
namespace {

// Returns the full byte count because libcurl takes any other number as a write error and ends the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Set by abandonAll() and never cleared, which is why transfers started afterwards stop too.
std::atomic<bool> abandoned{false};

}  // namespace

namespace detail {

// The qualified name is needed: inside detail, a bare `abandoned` would name this function.
bool abandoned() { return httpclient::abandoned.load(); }

// The static local runs its initializer once, even when several threads make their first request
// together.
void initCurl() {
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

std::string shownURL(const std::string& url) { return url.substr(0, url.find('?')); }

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int watchAbandon(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return abandoned() ? 1 : 0; }

}  // namespace detail

using detail::kMaxRedirects;
using detail::shownURL;
using detail::watchAbandon;

void abandonAll() { abandoned = true; }

std::string statusText(std::string_view codeAndReason) {
  auto trim = [](std::string_view s) {
    size_t first = s.find_first_not_of(' ');
    // The npos check covers empty and all-space text, where substr() would otherwise throw.
    return first == std::string_view::npos ? std::string_view() : s.substr(first, s.find_last_not_of(' ') - first + 1);
  };
  codeAndReason = trim(codeAndReason);
  size_t sp = codeAndReason.find(' ');
  std::string_view code = codeAndReason.substr(0, sp);
  std::string_view reason = sp == std::string_view::npos ? std::string_view() : trim(codeAndReason.substr(sp + 1));
  // "404" alone becomes "404 Not Found". A code that does not parse leaves number at 0, which
  // Beast maps to its unknown status; that placeholder is dropped below, so only the code text is
  // returned.
  if (reason.empty()) {
    int number = 0;
    std::from_chars(code.data(), code.data() + code.size(), number);
    reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(number)));
    if (reason == "<unknown-status>") reason = {};
  }
  return reason.empty() ? std::string(code) : std::string(code) + " " + std::string(reason);
}



std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum() within its valid range and the shift below from going negative:
  // a space (0x20) gives "%20", and a two-byte UTF-8 character gives two escapes.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// libcurl keeps the body and errbuf pointers, so both must outlive the transfer; errbuf needs
// CURL_ERROR_SIZE bytes. The handle is null when curl cannot create one, and callers must check
// it.
CurlHandle startRequest(const std::string& url, std::string* body, char* errbuf) {
  detail::initCurl();
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  return curl;
}

// What a POST watches while it runs: the status line, and when data last arrived.
struct PostProgress {
  std::string* body;
  std::string statusLine;
  bool headersDone = false;
  // Meaningful only once headersDone is set; until then it holds the clock's epoch.
  Clock::time_point lastData;
  std::chrono::milliseconds idleLimit{0};
  const std::atomic<bool>* cancelled = nullptr;
  bool idleTimedOut = false;
  bool wasCancelled = false;
};

// libcurl calls this once per header line, with the line ending still attached.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  auto* p = static_cast<PostProgress*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response (after a 100 Continue, for example)
    auto sp = line.find(' ');
    p->statusLine = sp == std::string_view::npos ? std::string() : statusText(line.substr(sp + 1));
    p->headersDone = false;
  } else if (line.empty()) {
    // The blank line ends the headers and starts the idle clock, so time spent waiting for the
    // headers never counts as a stalled body.
    p->headersDone = true;
    p->lastData = Clock::now();
  }
  return size * n;
}

// libcurl calls this during the transfer, about once a second when it is quiet, so a stall can be
// noticed somewhat after the limit. Cancellation is checked first and wins over an idle timeout.
int watchIdle(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<PostProgress*>(arg);
  if ((p->cancelled && p->cancelled->load()) || abandoned.load()) {
    p->wasCancelled = true;
    return 1;
  }
  if (p->idleLimit.count() > 0 && p->headersDone && Clock::now() - p->lastData >= p->idleLimit) {
    p->idleTimedOut = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

std::string idleTimeoutText(std::chrono::milliseconds limit) {
  return "idle timeout: no data received for " + text::duration(limit);
}

Result<Response> get(const std::string& url, std::chrono::milliseconds timeout) {
  Response res;
  char errbuf[CURL_ERROR_SIZE] = {};
  CurlHandle curl = startRequest(url, &res.body, errbuf);
  if (!curl) return fail("curl: cannot start a request");
  // libcurl reads 0 as no time limit.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, watchAbandon);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("Get \"" + shownURL(url) + "\": context canceled");
  // errbuf starts zeroed, so an empty one means libcurl left no detail and the generic text for
  // the code is used. An HTTP error status is not a failure here; it is returned in res.status.
  if (rc != CURLE_OK)
    return fail("Get \"" + shownURL(url) + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

Result<Response> post(const std::string& url, const std::string& body, const PostOptions& opts) {
  Response res;
  auto streamed = postStream(url, body, opts, [&](std::string_view piece) {
    res.body.append(piece);
    return true;
  });
  if (!streamed) return fail(streamed.error());
  res.status = streamed->status;
  res.statusLine = streamed->statusLine;
  // The reader sees only 2xx pieces, so for other replies res.body is still empty and the text is
  // in errorBody.
  if (res.status < 200 || res.status > 299) res.body = std::move(streamed->errorBody);
  return res;
}

Result<ExchangeResponse> exchange(const ExchangeRequest& req) {
  ExchangeTransfer transfer(req);
  if (!transfer.handle()) return fail("curl: cannot start a request");
  return transfer.finish(curl_easy_perform(transfer.handle()));
}

namespace {

struct StreamProgress {
  PostProgress post;  // status line, idle watch, cancellation
  const std::function<bool(std::string_view)>* onData;
  StreamResult* result;
  // Separates a deliberate stop from a real write error, as both end in CURLE_WRITE_ERROR.
  bool stoppedByReader = false;
};

size_t streamBody(char* data, size_t size, size_t n, void* out) {
  auto* p = static_cast<StreamProgress*>(out);
  p->post.lastData = Clock::now();
  std::string_view piece(data, size * n);
  long status = 0;
  // The status comes from the header callback's text, since result.status is filled only after the
  // transfer. Parsing stops at the space: "200 OK" gives 200, and an empty line leaves 0, which
  // counts as not 2xx.
  std::from_chars(p->post.statusLine.data(), p->post.statusLine.data() + p->post.statusLine.size(), status);
  if (status < 200 || status > 299) {
    p->result->errorBody.append(piece);
    return size * n;
  }
  if (!(*p->onData)(piece)) {
    p->stoppedByReader = true;
    return 0;
  }
  return size * n;
}

int watchStream(void* arg, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
  return watchIdle(&static_cast<StreamProgress*>(arg)->post, a, b, c, d);
}

}  // namespace

// Redirects are not followed, so a 3xx reply ends up in errorBody like any other non-2xx reply.
Result<StreamResult> postStream(const std::string& url, const std::string& body, const PostOptions& opts,
                                const std::function<bool(std::string_view)>& onData) {
  StreamResult result;
  std::string unused;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string prefix = "Post \"" + shownURL(url) + "\": ";
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opts.deadline - Clock::now());
  // Less than a millisecond left rounds to 0 and must fail here, because libcurl would take a 0
  // timeout as unlimited.
  if (left.count() <= 0) return fail(prefix + "context deadline exceeded");
  CurlHandle curl = startRequest(url, &unused, errbuf);
  if (!curl) return fail("curl: cannot start a request");
  StreamProgress progress{.post = {.body = &unused, .idleLimit = opts.idleLimit, .cancelled = opts.cancelled},
                          .onData = &onData,
                          .result = &result};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  // Append returns the list's head, so ownership is released first and then taken back; a reset
  // without the release would free the list still in use.
  for (const auto& h : opts.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy the body, which must stay unchanged until the transfer ends. The
  // explicit size lets it contain zero bytes.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // Replaces the plain collector that startRequest installed.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, streamBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &progress.post);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, watchStream);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(curl.get());
  // Read before the result code is checked, because a transfer stopped by the reader also returns
  // its status as a success.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  result.statusLine = progress.post.statusLine.empty() ? std::to_string(result.status) : progress.post.statusLine;
  if (rc == CURLE_WRITE_ERROR && progress.stoppedByReader) return result;
  // Idle timeout and cancellation share one curl code; the flags set by watchIdle choose the
  // message.
  if (rc == CURLE_ABORTED_BY_CALLBACK && progress.post.idleTimedOut) return fail(idleTimeoutText(opts.idleLimit));
  if (rc == CURLE_ABORTED_BY_CALLBACK && progress.post.wasCancelled) return fail(prefix + "context canceled");
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(prefix + "context deadline exceeded");
  if (rc != CURLE_OK) return fail(prefix + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  return result;
}

}  // namespace halyx::httpclient
