// The process-wide request router: exact paths, subtrees ending in "/", {name} and {name...}
// wildcards, optional method prefixes ("POST /api/logout"); the most specific pattern wins and
// "/" takes what nothing else takes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "platform/metrics/catalog.hpp"

namespace halyx::http {

class HttpContext;
using HttpHandler = std::function<boost::asio::awaitable<void>(HttpContext&)>;

// What a route asks of the listener besides its handler.
struct RouteOptions {
  // The largest request body the route takes; 0: the listener's default. A larger declared
  // length is refused before any of the body is read; a chunked body is cut off at the limit.
  uint64_t maxBodyBytes = 0;
  // Who answers a body over the limit: the listener, with 413 (false), or the handler, which runs
  // with HttpContext::bodyTooLarge() set and an empty body (true). Either way the connection
  // closes after the answer.
  bool handlerAnswersTooLarge = false;
  // A body above this many bytes is kept in a temporary file (HttpContext::spooledBody())
  // instead of the request's body; 0: always in memory.
  uint64_t spoolAboveBytes = 0;
};

struct RouteMatch {
  enum class Kind { Handler, Redirect, NotFound, MethodNotAllowed };
  Kind kind = Kind::NotFound;
  std::shared_ptr<const HttpHandler> handler;
  std::map<std::string, std::string> params;  // wildcard values, percent-decoded
  std::string location;                       // Redirect: where to
  std::string allow;                          // MethodNotAllowed: the Allow header
  std::string pattern;                        // the matched pattern, for logs
  RouteOptions options;
  // Where the request is counted: its route's series; null for requests no route answers.
  metrics::RouteSeries* series = nullptr;
};

class Router {
 public:
  // Registers a pattern; a malformed pattern or one registered twice is an error.
  Status handle(std::string_view pattern, HttpHandler handler, RouteOptions options = {});
  // Chooses the handler for a request; `target` is the request target (path and query).
  RouteMatch match(std::string_view method, std::string_view target) const;

 private:
  struct Segment {
    enum class Kind { Literal, Single, Multi } kind;
    std::string text;  // the literal, or the wildcard's name (empty for a subtree's rest)
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any method
    std::vector<Segment> segments;
    std::shared_ptr<const HttpHandler> handler;
    RouteOptions options;
    metrics::RouteSeries* series = nullptr;
  };
  // The per-segment ranks that make one route more specific than another.
  static std::vector<int> rank(const Route& r);
  static bool matchPath(const Route& r, const std::vector<std::string>& segs, bool trailingSlash,
                        std::map<std::string, std::string>* params);
  const Route* best(std::string_view method, const std::vector<std::string>& segs, bool trailingSlash,
                    std::map<std::string, std::string>* params, std::vector<std::string>* allowed) const;

  std::vector<Route> routes_;
};

// The router every component registers its routes on.
Router& defaultRouter();

}  // namespace halyx::http
