#include "platform/pg/connect_options.hpp"

namespace halyx::pg {
namespace {

// The "user:password@" part of a URL, as [begin, end) of the text after "://"; empty when none.
std::pair<size_t, size_t> userInfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {0, 0};
  size_t begin = scheme + 3;
  size_t end = url.find_first_of("/?", begin);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < begin) return {begin, begin};
  return {begin, at};
}

// Where the value of a "password=" query parameter starts; npos when there is none.
size_t queryPassword(std::string_view url) {
  size_t q = url.find('?');
  while (q != std::string_view::npos) {
    if (url.substr(q + 1).starts_with("password=")) return q + 1 + 9;
    q = url.find('&', q + 1);
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> connectParams(const ConnectOptions& o) {
  std::vector<std::pair<std::string, std::string>> p{
      {"connect_timeout", std::to_string(o.connectTimeout.count())},
      {"application_name", o.applicationName},
      {"dbname", o.url},
  };
  if (!o.password.empty()) p.emplace_back("password", o.password);
  return p;
}

bool urlHasPassword(std::string_view url) {
  auto [begin, end] = userInfo(url);
  return url.substr(begin, end - begin).find(':') != std::string_view::npos ||
         queryPassword(url) != std::string_view::npos;
}

std::string redactedURL(std::string_view url) {
  std::string out(url);
  if (size_t v = queryPassword(out); v != std::string::npos) {
    size_t end = out.find('&', v);
    out.replace(v, (end == std::string::npos ? out.size() : end) - v, "xxxxx");
  }
  auto [begin, end] = userInfo(out);
  size_t colon = out.find(':', begin);
  if (colon != std::string::npos && colon < end) out.replace(colon + 1, end - colon - 1, "xxxxx");
  return out;
}

}  // namespace halyx::pg
