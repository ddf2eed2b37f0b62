/*
 * Lays the settings of a YAML text over a Config and performs the start-up load around that.
 * decodeConfig parses the text and gives the root mapping to a Decoder, whose document() reads the
 * top-level settings and then each section. Problems gather in a shared ConfigProblems instead of
 * stopping the decoding, so one pass serves both the server, which fails on the first refusal, and
 * the checker, which wants them all. loadConfig depends on its order: decode, then resolve paths,
 * then read the agent keys file, then start logging.
 */
#include "app/config.hpp"

#include "app/agent_keys_config.hpp"

#include "cluster/names.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "foundation/checks/checks.hpp"
#include "core/env_refs.hpp"
#include "core/format.hpp"
#include "core/path_clean.hpp"
#include "platform/fd_io.hpp"
#include "platform/pg/connect_options.hpp"

namespace fs = std::filesystem;

namespace halyx {
namespace {

// A list or mapping has no single text to quote, so a message names its kind instead.
std::string shown(const YAML::Node& n) { return n.IsScalar() ? n.Scalar() : n.IsSequence() ? "a list" : "a mapping"; }

// yaml-cpp counts lines from 0, while messages count from 1.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Reads one YAML document's settings over a Config, noting each problem and reading on.
class Decoder {
 public:
  Decoder(ConfigProblems& problems, std::vector<int>* keyLines) : problems_(problems), keyLines_(keyLines) {}

  // For `port: abc` this gives: cannot decode "abc" into port (an integer). It is a refusal, so
  // the server does not start with it, unlike the notices of unknownKeys.
  void wrongValue(const YAML::Node& n, std::string_view key, std::string_view want) {
    problems_.refuse(lineOf(n), halyx::sprintf("cannot decode %q into %s (%s)", shown(n), key, want));
  }

  // Keys the server does not read are ignored by it; a misspelt one is reported by the checker.
  void unknownKeys(const YAML::Node& map, std::string_view section, std::initializer_list<std::string_view> known) {
    for (const auto& kv : map) {
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : shown(kv.first);
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      problems_.notice(lineOf(kv.first), halyx::sprintf("unknown key %q in %s", key, section));
    }
  }

  // Each reader leaves the target as it was when the key is absent or null; false when the
  // value is there but of the wrong type.
  template <class T>
  bool scalar(const YAML::Node& parent, std::string_view key, T* out, std::string_view want) {
    // The parent is const, so looking up a missing key adds nothing to the mapping and gives a
    // node that tests false. `!n` must be tested before IsNull, which throws on such a node.
    YAML::Node n = parent[std::string(key)];
    if (!n || n.IsNull()) return true;
    // as<T> throws when the text does not convert, before *out is assigned. That case and a list
    // or mapping both fall through to the one report below.
    try {
      if (n.IsScalar()) {
        *out = n.as<T>();
        return true;
      }
    } catch (const YAML::Exception&) {
    }
    wrongValue(n, key, want);
    return false;
  }

  // An integer from min to max; out keeps its value when the key is absent or the value wrong.
  void integer(const YAML::Node& parent, std::string_view key, int64_t* out, int64_t min = INT64_MIN,
               int64_t max = INT64_MAX, std::string_view want = "an integer") {
    // An absent key leaves v equal to *out, which then goes through the range check as well. The
    // value already in *out must therefore lie between min and max.
    int64_t v = *out;
    // A wrong type is reported here and a wrong range below, each once: with port, `abc` is
    // answered with "an integer" and 70000 with "a port from 1 to 65535".
    if (!scalar(parent, key, &v, "an integer")) return;
    if (v < min || v > max) {
      wrongValue(parent[std::string(key)], key, want);
      return;
    }
    *out = v;
  }

  void positive(const YAML::Node& parent, std::string_view key, int64_t* out) {
    integer(parent, key, out, 1, INT64_MAX, "a positive integer");
  }

  // Takes the scalar's text as written, so an unquoted 123 or true is accepted as a text too.
  void string(const YAML::Node& parent, std::string_view key, std::string* out) {
    YAML::Node n = parent[std::string(key)];
    if (!n || n.IsNull()) return;
    if (!n.IsScalar()) return wrongValue(n, key, "a text");
    *out = n.Scalar();
  }

  void boolean(const YAML::Node& parent, std::string_view key, bool* out) { scalar(parent, key, out, "a boolean"); }

  // The section's node when it is a mapping; nullopt when absent, null or of the wrong type.
  std::optional<YAML::Node> section(const YAML::Node& root, std::string_view key) {
    YAML::Node n = root[std::string(key)];
    if (!n || n.IsNull()) return std::nullopt;
    if (!n.IsMap()) {
      wrongValue(n, key, "a mapping");
      return std::nullopt;
    }
    return n;
  }

  void logging(const YAML::Node& root, logger::LogConfig& log) {
    auto found = section(root, "logging");
    if (!found) return;
    const YAML::Node& n = *found;
    unknownKeys(n, "logging", {"path", "split", "keep", "debug", "trace"});
    string(n, "path", &log.path);
    integer(n, "split", &log.split);
    integer(n, "keep", &log.keep);
    boolean(n, "debug", &log.debug);
    // integer() writes an int64_t but the setting is a uint8_t, hence the copy. The range 0 to 255
    // makes the cast back lossless, and after a refused value the copy still holds the old
    // setting.
    int64_t trace = log.trace;
    integer(n, "trace", &trace, 0, 255, "an integer from 0 to 255");
    log.trace = static_cast<uint8_t>(trace);
  }

  void cluster(const YAML::Node& root, Config::Cluster& c) {
    auto found = section(root, "cluster");
    if (!found) return;
    const YAML::Node& n = *found;
    unknownKeys(n, "cluster", {"name", "node_id", "nats_url", "partitions", "cut_off_seconds"});
    string(n, "name", &c.name);
    string(n, "node_id", &c.nodeId);
    natsUrls(n, &c.natsUrls);
    integer(n, "partitions", &c.partitions, 1, 1024, "an integer from 1 to 1024");
    integer(n, "cut_off_seconds", &c.cutOffSeconds, 1, 3600, "an integer from 1 to 3600");
    // A cluster section that is a mapping must give both keys, so `cluster: {}` yields two
    // refusals. Absent, null, empty text and an empty list all count as not given; a value of
    // another wrong type was already reported when it was read.
    for (const char* needed : {"nats_url", "node_id"})
      if (!n[needed] || n[needed].IsNull() || (n[needed].IsScalar() && n[needed].Scalar().empty()) ||
          (n[needed].IsSequence() && n[needed].size() == 0))
        problems_.refuse(lineOf(n), halyx::sprintf("the cluster section needs %s", needed));
    // The names were already copied into c above; the refusal, not the stored value, is what keeps
    // a bad one from being used. An absent name is skipped and keeps its default.
    for (const char* key : {"name", "node_id"})
      if (n[key] && n[key].IsScalar() && !cluster::isPlainName(n[key].Scalar()))
        wrongValue(n[key], key, "1 to 64 letters, digits, \"-\" or \"_\"");
  }

  // One NATS server ("nats://host:4222") or a list of the servers of a NATS cluster.
  void natsUrls(const YAML::Node& parent, std::vector<std::string>* out) {
    YAML::Node n = parent["nats_url"];
    if (!n || n.IsNull()) return;
    if (n.IsScalar()) {
      // An empty text leaves the list alone; cluster() then reports the key as needed.
      if (!n.Scalar().empty()) *out = {n.Scalar()};
      return;
    }
    if (!n.IsSequence()) return wrongValue(n, "nats_url", "a URL or a list of URLs");
    // Collected aside, so that a bad third entry leaves *out as it was instead of holding the
    // first two.
    std::vector<std::string> urls;
    for (const auto& item : n) {
      if (!item.IsScalar() || item.Scalar().empty()) return wrongValue(item, "nats_url", "a URL or a list of URLs");
      urls.push_back(item.Scalar());
    }
    *out = std::move(urls);
  }

  void limits(const YAML::Node& root, Config::Limits& l) {
    auto found = section(root, "limits");
    if (!found) return;
    const YAML::Node& n = *found;
    struct Field {
      const char* key;
      int64_t* value;
    };
    // One table drives both the unknown-key check and the reading, so a new limit needs a single
    // row. The pointers lead into l, which is why reading through a copied Field still sets the
    // limit.
    const Field fields[] = {{"connections_per_human", &l.connectionsPerHuman},
                            {"connections_per_agent_key", &l.connectionsPerAgentKey},
                            {"history_requests_per_window", &l.historyRequestsPerWindow},
                            {"sessions_per_hour", &l.sessionsPerHour},
                            {"agent_joins", &l.agentJoins},
                            {"session_file_bytes", &l.sessionFileBytes},
                            {"reply_bytes", &l.replyBytes},
                            {"proxy_body_bytes", &l.proxyBodyBytes},
                            {"min_body_bytes_per_second", &l.minBodyBytesPerSecond},
                            {"body_rate_window_seconds", &l.bodyRateWindowSeconds}};
    for (const auto& kv : n) {
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : shown(kv.first);
      if (std::none_of(std::begin(fields), std::end(fields), [&](const Field& f) { return key == f.key; }))
        problems_.notice(lineOf(kv.first), halyx::sprintf("unknown key %q in limits", key));
    }
    for (Field f : fields) positive(n, f.key, f.value);
  }

  // The metrics listener's address, "host:port" or "[v6]:port" (off when absent); the host must
  // be an address, so that starting up looks nothing up.
  void metrics(const YAML::Node& root, Config::Metrics& m) {
    auto found = section(root, "metrics");
    if (!found) return;
    const YAML::Node& n = *found;
    unknownKeys(n, "metrics", {"listen"});
    std::string listen;
    string(n, "listen", &listen);
    if (listen.empty()) return;
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9464"
    // splits into "[::1]" and "9464". With no colon both parts stay empty and are refused below.
    auto colon = listen.rfind(':');
    std::string host = colon == std::string::npos ? "" : listen.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : listen.substr(colon + 1);
    // make_address takes an IPv6 address without its brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    // Digits only, so a sign or a blank is refused; at most five of them, so stoll cannot
    // overflow. 99999 passes here and fails the range check below.
    bool numeric = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    int64_t number = numeric ? std::stoll(port) : 0;
    if (host.empty() || ec || number < 1 || number > 65535)
      return wrongValue(n["listen"], "listen", "an address and port like 127.0.0.1:9464");
    // Host and port are set together after all the checks, so enabled() never turns true for half
    // an address.
    m.host = host;
    m.port = static_cast<uint16_t>(number);
  }

  void database(const YAML::Node& root, Config::Database& d) {
    auto found = section(root, "database");
    if (!found) return;
    const YAML::Node& n = *found;
    unknownKeys(n, "database", {"url", "pool", "password", "password_file"});
    string(n, "url", &d.url);
    integer(n, "pool", &d.pool, 1, 1000, "an integer from 1 to 1000");
    string(n, "password_file", &d.passwordFile);
    if (d.url.empty()) problems_.refuse(lineOf(n), "the database section needs url");
    if (pg::urlHasPassword(d.url))
      problems_.refuse(lineOf(n["url"]), "the database url must not hold the password: give it as "
                                         "password: \"${VARIABLE}\" or in password_file");
    // Read into a local because the text may still hold "${VAR}" references; the setting gets the
    // expanded form.
    std::string password;
    string(n, "password", &password);
    EnvExpansion e = expandEnvRefs(password);
    // Only the first missing variable is named, even when the password refers to several.
    if (!e.missing.empty())
      problems_.refuse(lineOf(n["password"]),
                       halyx::sprintf("environment variable %s is not set or empty", e.missing.front()));
    d.password = std::move(e.text);
    if (!d.password.empty() && !d.passwordFile.empty())
      problems_.refuse(lineOf(n), "the database section takes password or password_file, not both");
  }

  void document(const YAML::Node& root, Config& cfg) {
    // Keep this list in step with the readers below: a key read there but absent here would still
    // take effect, yet be reported as unknown.
    unknownKeys(root, "the configuration",
                {"port", "name", "logging", "ums", "api_keys", "api_keys_file", "channel_config_dir",
                 "ping_interval_ms", "pong_timeout_ms", "outbound_queue_messages", "outbound_queue_bytes",
                 "floor_idle_seconds", "token_cache_seconds", "limits", "cluster", "metrics", "database"});
    integer(root, "port", &cfg.port, 1, 65535, "a port from 1 to 65535");
    string(root, "name", &cfg.name);
    logging(root, cfg.logging);
    string(root, "ums", &cfg.ums);
    // The entries replace those already in cfg instead of adding to them, even when the value is
    // null. keyLines is cleared along with them, because the checker pairs keys and lines by
    // position.
    if (root["api_keys"]) {
      cfg.apiKeys.clear();
      if (keyLines_) keyLines_->clear();
      decodeAgentKeys(root["api_keys"], "api_keys", &cfg.apiKeys, problems_, keyLines_);
    }
    string(root, "api_keys_file", &cfg.apiKeysFile);
    string(root, "channel_config_dir", &cfg.channelConfigDir);
    positive(root, "ping_interval_ms", &cfg.pingIntervalMs);
    positive(root, "pong_timeout_ms", &cfg.pongTimeoutMs);
    positive(root, "outbound_queue_messages", &cfg.outboundQueueMessages);
    positive(root, "outbound_queue_bytes", &cfg.outboundQueueBytes);
    // Zero is allowed here, unlike in the settings read by positive(); for the token cache it
    // means that no check is reused.
    integer(root, "floor_idle_seconds", &cfg.floorIdleSeconds, 0, INT64_MAX, "an integer of 0 or more");
    integer(root, "token_cache_seconds", &cfg.tokenCacheSeconds, 0, INT64_MAX, "an integer of 0 or more");
    limits(root, cfg.limits);
    cluster(root, cfg.cluster);
    metrics(root, cfg.metrics);
    database(root, cfg.database);
  }

 private:
  ConfigProblems& problems_;
  std::vector<int>* keyLines_;
};

}  // namespace

// Needs `file` to be set first. With file "/etc/halyx/main.yaml", "logs" becomes
// "/etc/halyx/logs"; with an empty file it would become "/logs".
std::string Config::absPath(std::string_view path) const {
  if (path.empty() || path[0] == '/') return std::string(path);
  return cleanPath(fs::path(file).parent_path().string() + "/" + std::string(path));
}

void decodeConfig(std::string_view yaml, Config& cfg, ConfigProblems& problems, std::vector<int>* keyLines) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // After a syntax error nothing is decoded: this is the only problem noted and cfg keeps its
    // values.
    return problems.refuse(e.mark.line + 1, e.msg);
  }
  // An empty text, or one with only comments, is a valid configuration that changes nothing.
  if (!root || root.IsNull()) return;
  Decoder d(problems, keyLines);
  if (!root.IsMap()) return d.wrongValue(root, "the configuration", "a mapping");
  d.document(root, cfg);
}

Status decodeConfig(std::string_view yaml, Config& cfg) {
  ConfigProblems problems;
  decodeConfig(yaml, cfg, problems);
  // Decoding has run to the end by now; notices such as unknown keys do not make it fail.
  return problems.firstRefusal();
}

void resolvePaths(Config& cfg, const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  checks::Assert(!ec, "cannot resolve %s: %s", path, ec.message());
  // Must come before the absPath calls, which take their directory from cfg.file.
  cfg.file = cleanPath(abs.string());
  // An empty path stays empty, which leaves logging on standard error.
  cfg.logging.path = cfg.absPath(cfg.logging.path);
  if (!cfg.channelConfigDir.empty() && cfg.channelConfigDir[0] != '/')
    cfg.channelConfigDir = cfg.absPath(cfg.channelConfigDir);
  cfg.database.passwordFile = cfg.absPath(cfg.database.passwordFile);
}

Config loadConfig(const std::string& path) {
  Config cfg;
  // A missing file means the defaults; any other read failure (a directory, no permission) is fatal.
  if (auto text = fdio::readWholeFile(path))
    checks::Assert(decodeConfig(*text, cfg));
  else if (!text.error().isNotFound())
    checks::raise(text.error());
  // Runs for a missing file too, so that the default "logs" and "cfg/channels" are made absolute
  // against the directory the file would be in. The agent keys file comes after it, since its path
  // is relative to cfg.file.
  resolvePaths(cfg, path);
  checks::Assert(readAgentKeysFile(cfg));
  // Covers both an absent `ums` and one given as an empty text.
  if (cfg.ums.empty()) cfg.ums = kDefaultUMS;
  (void)logger::InitLogging(&cfg.logging);  // a failure leaves logging on standard error
  return cfg;
}

}  // namespace halyx
