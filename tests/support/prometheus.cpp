/*
 * Runs a Prometheus server against one metrics port and reads its answers back over HTTP. start()
 * writes the configuration, launches the process and polls until it is ready; value() and
 * targetHealth() then query the same port_, and becomes() polls value(), since a change shows up
 * after a later scrape.
 */
#include "support/prometheus.hpp"

#include <boost/json.hpp>

#include "support/http_client.hpp"

namespace halyx::testing {

namespace bj = boost::json;

namespace {

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 non-negative, as isalnum and the index into hex need; '{'
  // is 0x7B, so 7 and 11 give %7B.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace

Prometheus::Prometheus(const TempDir& dir, int metricsPort) : dir_(dir), metricsPort_(metricsPort) {}

bool Prometheus::start() {
  dir_.write("prometheus/prometheus.yml",
             "global: {scrape_interval: 200ms, scrape_timeout: 200ms}\n"
             "scrape_configs:\n"
             "  - job_name: halyx\n"
             "    static_configs: [{targets: [\"127.0.0.1:" + std::to_string(metricsPort_) + "\"]}]\n");
  process_ = std::make_unique<Process>(
      PROMETHEUS_BINARY,
      std::vector<std::string>{"--config.file=" + (dir_.path() / "prometheus/prometheus.yml").string(),
                               "--storage.tsdb.path=" + (dir_.path() / "prometheus/data").string(),
                               "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
      dir_.path());
  // The process must still be running as well as answer, so that a reply from another program on
  // the port does not pass for readiness.
  bool ready = waitUntil([&] { return !process_->wait(std::chrono::milliseconds(0)) && fetch(port_, "GET", "/-/ready").status == 200; },
                         std::chrono::seconds(30));
  if (!ready) failure_ = "prometheus did not become ready: " + process_->err();
  return ready;
}

std::optional<double> Prometheus::value(const std::string& query) const {
  HttpReply r = fetch(port_, "GET", "/api/v1/query?query=" + queryEscape(query));
  if (r.status != 200) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const bj::value* result = v.as_object().if_contains("data");
  // result first points at data, then at the list inside it. No match gives an empty list, several
  // series a longer one, and a scalar answer a time and value pair; all of these end as nullopt.
  if (!result || !result->is_object() || !(result = result->as_object().if_contains("result")) || !result->is_array() ||
      result->as_array().size() != 1)
    return std::nullopt;
  const bj::value* sample = result->as_array()[0].as_object().if_contains("value");
  if (!sample || !sample->is_array() || sample->as_array().size() != 2 || !sample->as_array()[1].is_string())
    return std::nullopt;
  return std::stod(std::string(sample->as_array()[1].as_string()));
}

bool Prometheus::becomes(const std::string& query, double want, std::chrono::milliseconds timeout) const {
  // An absent value equals no number, so polling goes on until there is a sample; the comparison
  // is exact.
  return waitUntil([&] { return value(query) == want; }, timeout);
}

std::string Prometheus::targetHealth() const {
  HttpReply r = fetch(port_, "GET", "/api/v1/targets");
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  if (ec) return "";
  // at() throws for a missing member or an empty target list, which gives the empty string.
  try {
    return std::string(v.at("data").at("activeTargets").at(0).at("health").as_string());
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace halyx::testing
