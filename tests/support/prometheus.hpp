// Test support: Debian's Prometheus on a free loopback port with a storage folder of its own,
// scraping one halyx metrics listener every 200 ms, and its HTTP API's instant queries.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace halyx::testing {

class Prometheus {
 public:
  // Scrapes 127.0.0.1:metricsPort; keeps its configuration and storage under dir/prometheus.
  Prometheus(const TempDir& dir, int metricsPort);
  // Starts and waits until it is ready; false (with the reason in failure()) when it is not.
  bool start();
  const std::string& failure() const { return failure_; }
  // The value of an instant query whose answer is one sample; nullopt for none or several.
  std::optional<double> value(const std::string& query) const;
  // Whether the query's value becomes `want` within the time (it follows scrapes).
  bool becomes(const std::string& query, double want, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The health of the scrape target, as Prometheus reports it ("up", "down", "unknown").
  std::string targetHealth() const;

 private:
  const TempDir& dir_;
  int metricsPort_;
  int port_ = freePort();
  std::unique_ptr<Process> process_;
  std::string failure_;
};

}  // namespace halyx::testing
