/*
 * Turns a request into a configured curl easy handle, collects the response through curl's
 * callbacks and translates the final result code into a response or an error text. The order is
 * construct, let curl run handle(), then call finish() once, as it moves the response out. Curl
 * holds pointers to the body, the error buffer and `progress_`, so the object must stay in place
 * until the transfer is over.
 */
#include "platform/exchange_transfer.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/core/string.hpp>

#include "platform/curl_common.hpp"

namespace halyx::httpclient {

namespace {

// "Post" from "POST": how error texts name the method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i)
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                    : std::tolower(static_cast<unsigned char>(method[i])));
  return out;
}

}  // namespace

size_t ExchangeTransfer::collectBody(char* data, size_t size, size_t n, void* out) {
  auto* p = static_cast<Progress*>(out);
  // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, 2 more fit and 3 end the transfer.
  if (p->res->body.size() + size * n > p->maxBody) {
    p->tooLarge = true;
    return 0;  // ends the transfer
  }
  p->res->body.append(data, size * n);
  return size * n;
}

size_t ExchangeTransfer::collectHeader(char* data, size_t size, size_t n, void* out) {
  auto* p = static_cast<Progress*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // each response of a redirect chain starts over
    p->res->headers.clear();
    p->inHeaders = true;
    p->headersDone = false;
  } else if (line.empty()) {
    // Trailers after a chunked body reach this callback too; with the flag off they are not taken
    // for headers.
    p->inHeaders = false;
    p->headersDone = true;
  } else if (auto colon = line.find(':'); p->inHeaders && colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A repeated name, such as Set-Cookie, gets an entry for each value.
    p->res->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

ExchangeTransfer::ExchangeTransfer(ExchangeRequest req) : req_(std::move(req)) {
  detail::initCurl();
  // Made before the handle, so finish() can name the request even if no transfer ever ran.
  prefix_ = methodWord(req_.method) + " \"" + detail::shownURL(req_.url) + "\": ";
  progress_.maxBody = req_.maxResponseBytes;
  curl_.reset(curl_easy_init());
  if (!curl_) return;
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_URL, req_.url.c_str());
  // Keeps curl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf_);
  auto given = [&](std::string_view name) {
    return std::any_of(req_.headers.begin(), req_.headers.end(),
                       [&](const auto& h) { return boost::beast::iequals(h.first, name); });
  };
  // Appending returns the head of the list, so ownership is released first; otherwise reset()
  // would free the list it is being given.
  auto add = [&](const std::string& line) { headers_.reset(curl_slist_append(headers_.release(), line.c_str())); };
  for (const auto& [name, value] : req_.headers)
    add(value.empty() ? name + ";" : name + ": " + value);  // "Name;" is how curl sends an empty value
  // "Name:" keeps curl from sending a header of its own.
  if (!given("Expect")) add("Expect:");  // no waiting for 100 Continue
  if (req_.sendOnlyTheseHeaders)
    for (const char* own : {"Accept", "Content-Type"})
      if (!given(own)) add(std::string(own) + ":");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
  auto sendBody = [&] {
    // Curl does not copy these bytes, so `req_.body` must stay unchanged during the transfer. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req_.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
  };
  if (req_.method == "HEAD") {
    // Tells curl that no body follows; merely renaming the method would leave it waiting for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req_.method == "POST") {
    sendBody();
  } else {
    if (!req_.body.empty()) sendBody();
    // Post fields turn the request into a POST, so the method's name is put back, even for a GET
    // with a body. A GET without one is curl's default.
    if (req_.method != "GET" || !req_.body.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, detail::kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress_);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress_);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, detail::watchAbandon);
  // Progress calls are off by default, and without them watchAbandon would never run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

Result<ExchangeResponse> ExchangeTransfer::finish(CURLcode rc) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(prefix_ + "context canceled");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fail(prefix_ + "context deadline exceeded (Client.Timeout exceeded while " +
                (progress_.headersDone ? "reading body)" : "awaiting headers)"));
  // Comes before the general case, because curl itself reports only a failed write here.
  if (progress_.tooLarge)
    return fail(prefix_ + "response body larger than " + std::to_string(req_.maxResponseBytes) + " bytes");
  if (rc != CURLE_OK) return fail(prefix_ + (errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(rc)));
  // An HTTP error status is still a completed exchange: a 404 comes back as a response, not as a
  // failure.
  curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &res_.status);
  return std::move(res_);
}

}  // namespace halyx::httpclient
