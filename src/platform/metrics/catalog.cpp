/*
 * Keeps one process-wide instance of each group of series, built on first use, plus a registry of
 * route series and samplers. One mutex guards that registry's collections and stays locked while
 * the detail functions run their callbacks, so neither a callback nor a sampler's read may call
 * anything that takes it again. The cluster flag is atomic and needs no lock.
 */
#include "platform/metrics/catalog.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace halyx::metrics {

namespace {

struct Sampler {
  std::string name, help;
  std::function<double()> read;
};

struct Registry {
  std::mutex m;
  // Entries are never erased and each series has its own allocation, so a reference from
  // routeSeries stays valid while other routes are added.
  std::map<std::string, std::unique_ptr<RouteSeries>, std::less<>> routes;
  std::vector<Sampler> samplers;
  std::atomic<bool> cluster{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

HubSeries& hub() {
  static HubSeries s;
  return s;
}
RecordingSeries& recording() {
  static RecordingSeries s;
  return s;
}
CallSeries& llmCalls() {
  static CallSeries s;
  return s;
}
CallSeries& userServiceCalls() {
  static CallSeries s;
  return s;
}
ClusterSeries& cluster() {
  static ClusterSeries s;
  return s;
}

RouteSeries& routeSeries(std::string_view pattern) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  // The transparent std::less<> lets find take the string_view; a string is built only for a new
  // pattern.
  auto it = r.routes.find(pattern);
  if (it == r.routes.end()) it = r.routes.emplace(std::string(pattern), std::make_unique<RouteSeries>()).first;
  return *it->second;
}

void setSampler(std::string name, std::string help, std::function<double()> read) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  // A name already present is replaced in its place, so it appears once in a scrape.
  for (Sampler& s : r.samplers)
    if (s.name == name) {
      s = {std::move(name), std::move(help), std::move(read)};
      return;
    }
  r.samplers.push_back({std::move(name), std::move(help), std::move(read)});
}

void clearSamplers() {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.samplers.clear();
}

void serveClusterSeries(bool on) { registry().cluster = on; }

namespace detail {

void eachRoute(const std::function<void(const std::string&, const RouteSeries&)>& f) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  for (const auto& [pattern, series] : r.routes) f(pattern, *series);
}

void eachSample(const std::function<void(const std::string&, const std::string&, double)>& f) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  for (const Sampler& s : r.samplers) f(s.name, s.help, s.read());
}

bool clusterSeriesServed() { return registry().cluster; }

}  // namespace detail

}  // namespace halyx::metrics
