#include "platform/metrics/tally.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/metrics/catalog.hpp"
#include "platform/metrics/exposition.hpp"

namespace halyx::metrics {
namespace {

TEST(Metrics, CountersFromManyThreadsAddUp) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t)  // more threads than cells: some share one
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) c.add();
      c.add(5);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 24u * 10'005u);
}

TEST(Metrics, HistogramBucketsCountValuesUpToTheirBound) {
  Histogram h({1, 0.1, 10});  // any order
  for (double v : {0.05, 0.1, 0.5, 1.0, 3.0, 10.0, 11.0, 1e9}) h.observe(v);
  Histogram::Snapshot s = h.snapshot();
  EXPECT_EQ(s.bounds, (std::vector<double>{0.1, 1, 10}));
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 6, 8}));  // le 0.1, 1, 10, +Inf
  EXPECT_EQ(s.count, 8u);
  EXPECT_DOUBLE_EQ(s.sum, 0.05 + 0.1 + 0.5 + 1 + 3 + 10 + 11 + 1e9);
}

TEST(Metrics, ExpositionHasTheRoutesSamplersAndTypes) {
  RouteSeries& route = routeSeries("GET /unit/{name}");
  EXPECT_EQ(&route, &routeSeries("GET /unit/{name}"));  // one series per pattern
  route.done(204, 0.002);
  route.done(503, 0.5);
  route.done(99, 0.1);  // no class: only timed
  setSampler("halyx_unit_sampled", "A value read when scraped.", [] { return 7.0; });
  std::string text = exposition();
  for (const char* line : {
           "# TYPE halyx_deliveries_total counter\n",
           "# TYPE halyx_connections gauge\n",
           "# TYPE halyx_record_commit_seconds histogram\n",
           "halyx_http_requests_total{route=\"GET /unit/{name}\",status_class=\"2xx\"} 1\n",
           "halyx_http_requests_total{route=\"GET /unit/{name}\",status_class=\"5xx\"} 1\n",
           "halyx_http_requests_total{route=\"GET /unit/{name}\",status_class=\"4xx\"} 0\n",
           "halyx_http_request_seconds_count{route=\"GET /unit/{name}\"} 3\n",
           "halyx_http_request_seconds_bucket{route=\"GET /unit/{name}\",le=\"0.0025\"} 1\n",
           "halyx_http_request_seconds_bucket{route=\"GET /unit/{name}\",le=\"+Inf\"} 3\n",
           "# TYPE halyx_unit_sampled gauge\nhalyx_unit_sampled 7\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("halyx_bus_publishes_total"), std::string::npos);  // not a cluster
  serveClusterSeries(true);
  EXPECT_NE(exposition().find("halyx_bus_publish_failures_total{kind=\"record\"} 0\n"), std::string::npos);
  serveClusterSeries(false);
  clearSamplers();
  EXPECT_EQ(exposition().find("halyx_unit_sampled"), std::string::npos);
}

}  // namespace
}  // namespace halyx::metrics
