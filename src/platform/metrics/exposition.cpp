/*
 * Turns the catalog's counters, gauges and histograms into Prometheus text. exposition() fills a
 * Families list group by group, in the order the text will have, and hands it to the serializer at
 * the end. family() opens a metric and the sample methods append to the one opened last, so the
 * calls must come in that order. Values are read one after another while other threads may keep
 * counting, so a scrape is not a single moment across metrics.
 */
#include "platform/metrics/exposition.hpp"

#include <array>
#include <limits>
#include <sstream>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "platform/metrics/catalog.hpp"

namespace halyx::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Names are picked by enum number, so they follow the order of UpgradeRefusal. The assertions
// below compare only lengths: two names swapped would still compile and put counts under the wrong
// reason.
constexpr const char* kUpgradeReasons[] = {"unauthorized", "bad_handshake", "origin", "too_many_connections",
                                           "stopping", "cut_off"};
constexpr const char* kRefusalReasons[] = {"rate_limited",      "session_limit",   "channel_limit",
                                           "session_too_large", "reply_too_large", "route_failed"};
constexpr const char* kOutcomes[] = {"ok", "refused", "error"};
constexpr const char* kPublished[] = {"delivery", "record"};
// Indexed like RouteSeries::byClass, by status / 100 - 1: a 404 gives 3, the class 4xx.
constexpr const char* kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
static_assert(std::size(kUpgradeReasons) == static_cast<size_t>(UpgradeRefusal::Count));
static_assert(std::size(kRefusalReasons) == static_cast<size_t>(Refusal::Count));
static_assert(std::size(kOutcomes) == static_cast<size_t>(Outcome::Count));
static_assert(std::size(kPublished) == static_cast<size_t>(Published::Count));

// Families are built as they are listed; each add() appends one sample to the last family.
class Families {
 public:
  // The new family has no samples yet; it takes those of later calls until the next family().
  Families& family(std::string name, std::string help, MetricType type) {
    list_.push_back({std::move(name), std::move(help), type, {}});
    return *this;
  }
  // Needs a family() before it, since back() on an empty list is undefined. Without labels the
  // sample stands bare under the family's name.
  Families& counter(double v, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = v;
    list_.back().metric.push_back(std::move(m));
    return *this;
  }
  Families& gauge(double v, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = v;
    list_.back().metric.push_back(std::move(m));
    return *this;
  }
  Families& histogram(const Histogram& h, std::vector<ClientMetric::Label> labels = {}) {
    Histogram::Snapshot s = h.snapshot();
    ClientMetric m;
    m.label = std::move(labels);
    m.histogram.sample_count = s.count;
    m.histogram.sample_sum = s.sum;
    // Each bucket includes those below it. With bounds 1 and 2 and raw buckets of 3, 4 and 5
    // observations, cumulative is 3, 7, 12, and this loop emits 3 and 7.
    for (size_t i = 0; i < s.bounds.size(); ++i) m.histogram.bucket.push_back({.cumulative_count = s.cumulative[i], .upper_bound = s.bounds[i]});
    // The last cumulative entry has no bound in the snapshot; it equals count, 12 in the same
    // example, which the +Inf bucket takes.
    m.histogram.bucket.push_back({.cumulative_count = s.count, .upper_bound = std::numeric_limits<double>::infinity()});
    list_.back().metric.push_back(std::move(m));
    return *this;
  }
  // N is deduced from both arrays, so counters and names of different lengths do not compile.
  template <size_t N>
  Families& countersBy(const std::array<Counter, N>& counters, const char* label, const char* const (&names)[N]) {
    // A counter still at zero gets its sample too, so a label value does not first appear when
    // something happens.
    for (size_t i = 0; i < N; ++i) counter(static_cast<double>(counters[i].value()), {{label, names[i]}});
    return *this;
  }
  std::vector<MetricFamily>& list() { return list_; }

 private:
  std::vector<MetricFamily> list_;
};

// Prometheus samples are doubles, which hold whole numbers exactly up to 2^53.
double num(const Counter& c) { return static_cast<double>(c.value()); }

void addHub(Families& f) {
  const HubSeries& h = hub();
  f.family("halyx_connections", "Live WebSocket connections.", MetricType::Gauge)
      .gauge(static_cast<double>(h.humans.value()), {{"kind", "human"}})
      .gauge(static_cast<double>(h.agents.value()), {{"kind", "agent"}});
  f.family("halyx_upgrades_refused_total", "WebSocket upgrades refused.", MetricType::Counter)
      .countersBy(h.upgradesRefused, "reason", kUpgradeReasons);
  f.family("halyx_messages_routed_total", "Chat and route messages routed.", MetricType::Counter).counter(num(h.routed));
  f.family("halyx_messages_held_total", "Messages held because another participant holds the session.",
           MetricType::Counter)
      .counter(num(h.held));
  f.family("halyx_messages_refused_total", "Messages neither routed nor held.", MetricType::Counter)
      .countersBy(h.refused, "reason", kRefusalReasons);
  f.family("halyx_deliveries_total", "Messages queued to a client's connection.", MetricType::Counter)
      .counter(num(h.deliveries));
  f.family("halyx_slow_consumer_closes_total", "Connections closed as slow consumers.", MetricType::Counter)
      .counter(num(h.slowConsumerCloses));
  f.family("halyx_ping_timeout_closes_total", "Connections closed for a missing pong.", MetricType::Counter)
      .counter(num(h.pingTimeoutCloses));
  f.family("halyx_rate_limited_messages_total", "Chat messages and history requests refused by a rate window.",
           MetricType::Counter)
      .counter(num(h.rateLimited));
}

void addRecording(Families& f) {
  const RecordingSeries& r = recording();
  f.family("halyx_records_written_total", "Message index rows committed.", MetricType::Counter)
      .counter(num(r.recordsWritten));
  f.family("halyx_record_commit_seconds", "Time of one transaction of index rows.", MetricType::Histogram)
      .histogram(r.commitSeconds);
  f.family("halyx_index_transaction_rows", "Index rows in one transaction.", MetricType::Histogram)
      .histogram(r.transactionRows);
  f.family("halyx_disk_flushes_total", "fsync and fdatasync calls of session files and folders.", MetricType::Counter)
      .counter(num(r.diskFlushes));
  f.family("halyx_compression_runs_total", "Session summaries started.", MetricType::Counter)
      .counter(num(r.compressionRuns));
  f.family("halyx_compression_failures_total", "Session summaries that failed.", MetricType::Counter)
      .counter(num(r.compressionFailures));
}

// The name is a prefix: halyx_llm gives halyx_llm_calls_total and halyx_llm_call_seconds.
void addCalls(Families& f, const std::string& name, const std::string& what, const CallSeries& s) {
  f.family(name + "_calls_total", "Calls to the " + what + " by outcome.", MetricType::Counter)
      .countersBy(s.calls, "outcome", kOutcomes);
  f.family(name + "_call_seconds", "Time of one call to the " + what + ".", MetricType::Histogram).histogram(s.seconds);
}

void addHttp(Families& f) {
  f.family("halyx_http_requests_total", "HTTP requests answered, by route pattern and status class.",
           MetricType::Counter);
  // The samples of one family have to stand together in the text format, so the routes are walked
  // twice, once per family. The catalog's lock is released between the walks: a route registered
  // just then shows only in the timings.
  detail::eachRoute([&](const std::string& pattern, const RouteSeries& s) {
    for (size_t i = 0; i < s.byClass.size(); ++i)
      f.counter(num(s.byClass[i]), {{"route", pattern}, {"status_class", kStatusClasses[i]}});
  });
  f.family("halyx_http_request_seconds", "Time from a request's headers to its answer.", MetricType::Histogram);
  detail::eachRoute([&](const std::string& pattern, const RouteSeries& s) { f.histogram(s.seconds, {{"route", pattern}}); });
}

void addCluster(Families& f) {
  const ClusterSeries& c = cluster();
  f.family("halyx_bus_publishes_total", "Messages published to NATS: deliveries for the other nodes, records to the stream.",
           MetricType::Counter)
      .countersBy(c.busPublishes, "kind", kPublished);
  f.family("halyx_bus_publish_failures_total", "Publishes to NATS that failed (a record is sent again).",
           MetricType::Counter)
      .countersBy(c.busPublishFailures, "kind", kPublished);
}

}  // namespace

std::string exposition() {
  Families f;
  addHub(f);
  addRecording(f);
  addCalls(f, "halyx_llm", "chat-completion service", llmCalls());
  addCalls(f, "halyx_user_service", "user service", userServiceCalls());
  addHttp(f);
  // A node that does not serve the cluster's series omits these families altogether rather than
  // showing them at zero.
  if (detail::clusterSeriesServed()) addCluster(f);
  // Each sampler opens a family of its own; one that reused a name from above would list that
  // family twice. The reads run here under the catalog's lock, so a slow one holds up route
  // registration.
  detail::eachSample([&](const std::string& name, const std::string& help, double v) {
    f.family(name, help, MetricType::Gauge).gauge(v);
  });
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, f.list());
  return out.str();
}

}  // namespace halyx::metrics
