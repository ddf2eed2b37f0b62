// What operators look at: /metrics (on a listener of its own) and /ready (on the chat port,
// beside /health), and the samplers that read the components' own counts when /metrics is
// scraped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace halyx {

namespace http {
class HttpContext;
class Router;
}  // namespace http
class Readiness;
struct Components;

// /metrics: the text format Prometheus scrapes.
boost::asio::awaitable<void> handleMetrics(http::HttpContext& ctx);
// /ready: 200 {"status":"ready"}, or 503 {"status":"unavailable","reason":"..."}.
Status registerReady(http::Router& routes, const Readiness& readiness);
// Gauges read from the components when scraped; removed again by clearSamplers.
void registerSamplers(Components& c);

}  // namespace halyx
