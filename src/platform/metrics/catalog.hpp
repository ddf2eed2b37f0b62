// Every series halyx serves on /metrics, in one place: the hot paths bump members of
// `metrics::hub()` and the others directly (a relaxed atomic addition, no lock, no lookup), and
// values that already live elsewhere (floors held, the recording queue) are read through samplers
// only when scraped. No series has a label per channel, session or participant: their number
// is fixed, whatever the traffic.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/metrics/tally.hpp"

namespace halyx::metrics {

// Why a WebSocket upgrade was refused.
enum class UpgradeRefusal : size_t { Unauthorized, BadHandshake, Origin, TooManyConnections, Stopping, CutOff, Count };
// Why a chat message was not routed.
enum class Refusal : size_t {
  RateLimited,
  SessionLimit,
  ChannelLimit,
  SessionTooLarge,
  ReplyTooLarge,
  RouteFailed,  // not a member of the channel, a bad name, a session of another channel...
  Count
};
// What a cluster publishes: deliveries to the other nodes, or envelopes to the record stream.
enum class Published : size_t { Delivery, Record, Count };
// How a call to an outside service ended.
enum class Outcome : size_t { Ok, Refused, Error, Count };

template <class E>
using CountersBy = std::array<Counter, static_cast<size_t>(E::Count)>;

template <class E>
Counter& of(CountersBy<E>& counters, E e) {
  return counters[static_cast<size_t>(e)];
}

struct HubSeries {
  Gauge humans, agents;  // live WebSocket connections by kind
  CountersBy<UpgradeRefusal> upgradesRefused;
  Counter routed, held;
  CountersBy<Refusal> refused;
  Counter deliveries;
  Counter slowConsumerCloses, pingTimeoutCloses;
  Counter rateLimited;  // chat and history requests refused by a rate window
};

struct RecordingSeries {
  Counter recordsWritten;                    // index rows committed
  Histogram commitSeconds = secondsHistogram();  // one transaction of index rows
  Histogram transactionRows{1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500};
  Counter diskFlushes;  // fsync and fdatasync calls of session files and their directories
  Counter compressionRuns, compressionFailures;
};

struct CallSeries {
  CountersBy<Outcome> calls;
  Histogram seconds = secondsHistogram();
  void done(Outcome o, double s) {
    of(calls, o).add();
    seconds.observe(s);
  }
};

struct ClusterSeries {
  CountersBy<Published> busPublishes, busPublishFailures;
};

HubSeries& hub();
RecordingSeries& recording();
CallSeries& llmCalls();
CallSeries& userServiceCalls();
ClusterSeries& cluster();

// The HTTP requests of one route pattern: counted by status class, timed from the end of the
// headers to the end of the answer.
struct RouteSeries {
  std::array<Counter, 5> byClass;  // 1xx .. 5xx
  Histogram seconds = secondsHistogram();
  void done(unsigned status, double s) {
    if (status >= 100 && status < 600) byClass[status / 100 - 1].add();
    seconds.observe(s);
  }
};
// The series of a route pattern, made when the route is registered (a lock then, never per
// request); "unmatched" takes what no route answered (not found, redirects).
RouteSeries& routeSeries(std::string_view pattern);

// A value read when scraped (a gauge), from a component that holds it anyway. The component
// registers it once it exists and removes it before it goes (clearSamplers); a scrape under way
// finishes first.
void setSampler(std::string name, std::string help, std::function<double()> read);
void clearSamplers();
// Whether the cluster's series are served (a node of a cluster).
void serveClusterSeries(bool on);

}  // namespace halyx::metrics

namespace halyx::metrics::detail {
// For the exposition: every route's series, and every sampler's current value, under the
// catalog's lock.
void eachRoute(const std::function<void(const std::string& pattern, const RouteSeries&)>& f);
void eachSample(const std::function<void(const std::string& name, const std::string& help, double value)>& f);
bool clusterSeriesServed();
}  // namespace halyx::metrics::detail
