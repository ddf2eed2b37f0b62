/*
 * Answers operators' scrapes and readiness requests, and ties gauges to live components. Neither
 * handler measures anything itself: one returns the text the metrics library renders, the other
 * turns the string Readiness keeps into a status code. The gauges work by callbacks that hold raw
 * pointers into Components and read their counts later, so the components must outlive those
 * callbacks.
 */
#include "app/operations.hpp"

#include "app/components.hpp"
#include "app/readiness.hpp"
#include "cluster/node.hpp"
#include "cluster/record_stream.hpp"
#include "moderator/moderator.hpp"
#include "platform/http/http_context.hpp"
#include "platform/http/router.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/metrics/exposition.hpp"
#include "secretary/secretary.hpp"

namespace halyx {

namespace bhttp = boost::beast::http;

boost::asio::awaitable<void> handleMetrics(http::HttpContext& ctx) {
  ctx.response.result(bhttp::status::ok);
  ctx.response.set(bhttp::field::content_type, metrics::kContentType);
  ctx.response.body() = metrics::exposition();
  co_return;
}

Status registerReady(http::Router& routes, const Readiness& readiness) {
  // The handler keeps a reference, so the Readiness object must live as long as the route can be
  // called.
  return routes.handle("/ready", [&readiness](http::HttpContext& ctx) -> boost::asio::awaitable<void> {
    std::string reason = readiness.notReadyBecause();
    // The reasons are fixed texts of Readiness: nothing in them needs escaping.
    if (reason.empty())
      ctx.replyJSON(bhttp::status::ok, "{\"status\":\"ready\"}\n");
    else
      ctx.replyJSON(bhttp::status::service_unavailable, "{\"status\":\"unavailable\",\"reason\":\"" + reason + "\"}\n");
    co_return;
  });
}

void registerSamplers(Components& c) {
  // Both are used unchecked at each scrape, so they must exist by now; the two cluster parts below
  // may be null, and their gauges are then not registered.
  moderator::Moderator* moderator = c.moderator.get();
  secretary::Secretary* secretary = c.secretary.get();
  metrics::setSampler("halyx_floors_held", "Sessions whose floor an agent streaming a reply holds on this node.",
                      [moderator] { return static_cast<double>(moderator->floorsHeld()); });
  metrics::setSampler("halyx_recording_queue_depth", "Envelopes waiting to be recorded, or being recorded.",
                      [secretary] { return static_cast<double>(secretary->queued()); });
  metrics::serveClusterSeries(c.cluster != nullptr);
  if (cluster::RecordStream* stream = c.recordStream.get())
    metrics::setSampler("halyx_partitions_held", "Partitions of the record stream this node records.",
                        [stream] { return static_cast<double>(stream->partitionsHeld()); });
  if (cluster::ClusterNode* node = c.cluster.get())
    metrics::setSampler("halyx_cluster_nodes_seen", "Nodes of the cluster alive now, this one included.",
                        [node] { return static_cast<double>(node->liveNodes()); });
}

}  // namespace halyx
