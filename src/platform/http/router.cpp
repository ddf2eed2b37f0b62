/*
 * Picks the route that answers a request. Patterns are parsed into segments once, at registration;
 * a request's path is split the same way and tested against the stored routes. Matching first
 * redirects a path that cleaning changes, then looks for the best route, then for a subtree one
 * slash away, and otherwise reports the allowed methods or not found. Registration and matching
 * share routes_ without a lock, so registration must be over before other threads match requests.
 */
#include "platform/http/router.hpp"

#include <algorithm>

#include "core/path_clean.hpp"

namespace halyx::http {
namespace {

// Splits "/a/b/" into {"a","b"} (raw, still escaped) and reports the trailing slash.
std::vector<std::string> splitPath(std::string_view path, bool* trailingSlash) {
  std::vector<std::string> segs;
  *trailingSlash = path.size() > 1 && path.back() == '/';
  // Starting past the leading slash means "/" yields no segments; a final slash shows only in the
  // flag, not as an empty last segment.
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

// A redirect's path as browsers must read it: one on this host. They take "//x" and "/\\x" for
// another host, so a backslash goes escaped (the request it leads to decodes to the same path)
// and no location starts with two slashes.
std::string localLocation(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += "%5C";
    else out += c;
  }
  while (out.starts_with("//")) out.erase(0, 1);
  return out;
}

// An empty route method takes any method, and a GET route also answers HEAD.
bool methodMatches(const std::string& routeMethod, std::string_view method) {
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

Status Router::handle(std::string_view pattern, HttpHandler handler, RouteOptions options) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(pattern.find_first_not_of(' ', sp));
  }
  if (path.empty() || path[0] != '/') return fail("invalid pattern " + r.pattern + ": path must begin with /");
  bool trailing = false;
  auto segs = splitPath(path, &trailing);
  for (size_t k = 0; k < segs.size(); ++k) {
    const std::string& s = segs[k];
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string name = s.substr(1, s.size() - 2);
      bool multi = name.ends_with("...");
      if (multi) name.resize(name.size() - 3);
      if (name.empty()) return fail("invalid pattern " + r.pattern + ": empty wildcard name");
      // matchPath stops at the first Multi, so a segment or slash after it would never be
      // compared.
      if (multi && (k + 1 != segs.size() || trailing))
        return fail("invalid pattern " + r.pattern + ": {" + name + "...} must be last");
      r.segments.push_back({multi ? Segment::Kind::Multi : Segment::Kind::Single, name});
    } else {
      r.segments.push_back({Segment::Kind::Literal, s});
    }
  }
  // A final slash becomes an unnamed Multi: "/a/" is stored as the literal "a" plus Multi, and "/"
  // as Multi alone. The empty name keeps matchPath from storing a parameter for it.
  if (trailing || path == "/") r.segments.push_back({Segment::Kind::Multi, ""});
  for (const auto& existing : routes_)
    if (existing.method == r.method && rank(existing) == rank(r) && existing.pattern == r.pattern)
      return fail("pattern " + r.pattern + " is registered twice");
  // Shared ownership lets match hand out the handler without copying the function.
  r.handler = std::make_shared<const HttpHandler>(std::move(handler));
  r.options = options;
  r.series = &metrics::routeSeries(r.pattern);
  routes_.push_back(std::move(r));
  return {};
}

// Vectors compare element by element, so the first differing segment decides. For the path "/a/b",
// the pattern "/a/b" ranks {2,2}, "/a/{x}" {2,1} and "/" {0}.
std::vector<int> Router::rank(const Route& r) {
  std::vector<int> ranks;
  for (const auto& s : r.segments)
    ranks.push_back(s.kind == Segment::Kind::Literal ? 2 : s.kind == Segment::Kind::Single ? 1 : 0);
  return ranks;
}

bool Router::matchPath(const Route& r, const std::vector<std::string>& segs, bool trailingSlash,
                       std::map<std::string, std::string>* params) {
  // A failed match can leave some values behind, so params counts only when the result is true.
  params->clear();
  std::string decoded;
  size_t k = 0;
  for (; k < r.segments.size(); ++k) {
    const Segment& s = r.segments[k];
    if (s.kind == Segment::Kind::Multi) {
      // The rest of the path, including its trailing slash.
      std::string rest;
      for (size_t m = k; m < segs.size(); ++m) {
        if (!percentDecode(segs[m], &decoded)) decoded = segs[m];
        rest += (m > k ? "/" : "") + decoded;
      }
      // With "/files/{p...}", the path "/files/x/y/" gives "x/y/", while "/files/" gives an empty
      // value.
      if (trailingSlash && k < segs.size()) rest += '/';
      if (!s.text.empty()) (*params)[s.text] = rest;
      // A subtree "/a/" needs the slash after "a": "/a" itself does not match it.
      return k < segs.size() || trailingSlash || k == 0;
    }
    if (k >= segs.size()) return false;
    // Decoding follows the split, so the escaped slash in "a%2Fb" stays inside its segment. Text
    // that fails to decode is used as received.
    if (!percentDecode(segs[k], &decoded)) decoded = segs[k];
    if (s.kind == Segment::Kind::Literal && decoded != s.text) return false;
    if (s.kind == Segment::Kind::Single) {
      if (decoded.empty()) return false;
      (*params)[s.text] = decoded;
    }
  }
  // Without a Multi the path must have exactly as many segments and no final slash, so the pattern
  // "/a" does not take "/a/".
  return k == segs.size() && !trailingSlash;
}

// The method is checked before the rank: with "POST /a/b" and "GET /a/{x}", a GET of "/a/b" goes
// to the second. The returned pointer leads into routes_, so a later registration can invalidate
// it.
const Router::Route* Router::best(std::string_view method, const std::vector<std::string>& segs, bool trailingSlash,
                                  std::map<std::string, std::string>* params,
                                  std::vector<std::string>* allowed) const {
  const Route* chosen = nullptr;
  std::vector<int> chosenRank;
  // Each try overwrites p; the caller's params change only when a route takes the lead.
  std::map<std::string, std::string> p;
  for (const auto& r : routes_) {
    if (!matchPath(r, segs, trailingSlash, &p)) continue;
    if (!methodMatches(r.method, method)) {
      if (allowed) allowed->push_back(r.method);
      continue;
    }
    auto rk = rank(r);
    // At equal rank a route naming a method replaces one for any method; otherwise the earlier
    // registration stays.
    bool better = !chosen || rk > chosenRank || (rk == chosenRank && chosen->method.empty() && !r.method.empty());
    if (better) {
      chosen = &r;
      chosenRank = std::move(rk);
      *params = p;
    }
  }
  return chosen;
}

RouteMatch Router::match(std::string_view method, std::string_view target) const {
  RouteMatch m;
  std::string_view path = target.substr(0, target.find('?'));
  // The query keeps its "?", so it can be appended to a redirect's location unchanged.
  std::string_view query = target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?'));
  if (method != "CONNECT") {
    std::string clean = cleanURLPath(path);
    if (clean != path) {
      m.kind = RouteMatch::Kind::Redirect;
      m.location = localLocation(clean) + std::string(query);
      return m;
    }
  }
  bool trailing = false;
  auto segs = splitPath(path, &trailing);
  std::vector<std::string> allowed;
  const Route* r = best(method, segs, trailing, &m.params, &allowed);

  // "/x" where only the subtree "/x/" fits exactly: send the client to the subtree root.
  bool exact = r && (r->segments.empty() || r->segments.back().kind != Segment::Kind::Multi ||
                     (trailing && r->segments.size() == segs.size() + 1));
  // With "/" and "/a/" registered, "/a" first finds "/", which is not exact; the second search
  // finds "/a/" and redirects there. A route "/a" would be exact and prevent this.
  if (!exact && !trailing && path != "/") {
    std::vector<std::string> withSlash = segs;
    std::map<std::string, std::string> ignored;
    // Passing null keeps this second search from adding methods to the Allow list.
    const Route* sub = best(method, withSlash, true, &ignored, nullptr);
    if (sub && sub->segments.back().kind == Segment::Kind::Multi && sub->segments.back().text.empty() &&
        sub->segments.size() == segs.size() + 1) {
      m.kind = RouteMatch::Kind::Redirect;
      m.location = localLocation(std::string(path) + "/") + std::string(query);
      return m;
    }
  }
  if (r) {
    m.kind = RouteMatch::Kind::Handler;
    m.handler = r->handler;
    m.pattern = r->pattern;
    m.options = r->options;
    m.series = r->series;
    return m;
  }
  if (!allowed.empty()) {
    m.kind = RouteMatch::Kind::MethodNotAllowed;
    // Sorting first matters because unique drops only neighbouring repeats: POST, GET, POST ends
    // up as "GET, HEAD, POST".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.push_back("HEAD");
    std::sort(allowed.begin(), allowed.end());
    for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
    return m;
  }
  return m;
}

// Built on the first call, so it is ready even for registrations made during static
// initialization.
Router& defaultRouter() {
  static Router r;
  return r;
}

}  // namespace halyx::http
