#include "app/config.hpp"

#include "app/agent_keys_config.hpp"

#include "cluster/names.hpp"

#include <yaml-cpp/yaml.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/checks/checks.hpp"
#include "core/format.hpp"
#include "core/path_clean.hpp"
#include "platform/fd_io.hpp"

namespace fs = std::filesystem;

namespace halyx {
namespace {

Error decodeError(const YAML::Node& n, std::string_view key, std::string_view want) {
  std::string shown = n.IsScalar() ? n.Scalar() : n.IsSequence() ? "a list" : "a mapping";
  return errorf("yaml: line %d: cannot decode %q into %s (%s)", n.Mark().line + 1, shown, key, want);
}

// Each reader leaves the target as it was when the key is absent or null.
template <class T>
Status readScalar(const YAML::Node& parent, std::string_view key, T* out, std::string_view want) {
  YAML::Node n = parent[std::string(key)];
  if (!n || n.IsNull()) return {};
  try {
    if (n.IsScalar()) {
      *out = n.as<T>();
      return {};
    }
  } catch (const YAML::Exception&) {
  }
  return fail(decodeError(n, key, want));
}

Status readInt(const YAML::Node& parent, std::string_view key, int64_t* out) {
  return readScalar(parent, key, out, "an integer");
}

Status readString(const YAML::Node& parent, std::string_view key, std::string* out) {
  YAML::Node n = parent[std::string(key)];
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) return fail(decodeError(n, key, "a text"));
  *out = n.Scalar();
  return {};
}

Status readBool(const YAML::Node& parent, std::string_view key, bool* out) {
  return readScalar(parent, key, out, "a boolean");
}

Status decodeLogging(const YAML::Node& root, logger::LogConfig& log) {
  YAML::Node n = root["logging"];
  if (!n || n.IsNull()) return {};
  if (!n.IsMap()) return fail(decodeError(n, "logging", "a mapping"));
  int64_t trace = log.trace;
  Status st = readString(n, "path", &log.path);
  if (st) st = readInt(n, "split", &log.split);
  if (st) st = readInt(n, "keep", &log.keep);
  if (st) st = readBool(n, "debug", &log.debug);
  if (st) st = readInt(n, "trace", &trace);
  if (!st) return st;
  if (trace < 0 || trace > 255) return fail(decodeError(n["trace"], "trace", "an integer from 0 to 255"));
  log.trace = static_cast<uint8_t>(trace);
  return {};
}

Status decodeCluster(const YAML::Node& root, Config::Cluster& c) {
  YAML::Node n = root["cluster"];
  if (!n || n.IsNull()) return {};
  if (!n.IsMap()) return fail(decodeError(n, "cluster", "a mapping"));
  Status st = readString(n, "name", &c.name);
  if (st) st = readString(n, "node_id", &c.nodeId);
  if (st) st = readString(n, "nats_url", &c.natsUrl);
  if (st) st = readInt(n, "partitions", &c.partitions);
  if (!st) return st;
  for (const char* needed : {"nats_url", "node_id"})
    if (!n[needed] || n[needed].IsNull() || n[needed].Scalar().empty())
      return fail(errorf("yaml: line %d: the cluster section needs %s", n.Mark().line + 1, needed));
  for (const char* key : {"name", "node_id"})
    if (n[key] && !cluster::isPlainName(n[key].Scalar()))
      return fail(decodeError(n[key], key, "1 to 64 letters, digits, \"-\" or \"_\""));
  if (c.partitions < 1 || c.partitions > 1024)
    return fail(decodeError(n["partitions"], "partitions", "an integer from 1 to 1024"));
  return {};
}

Status decodeLimits(const YAML::Node& root, Config::Limits& l) {
  YAML::Node n = root["limits"];
  if (!n || n.IsNull()) return {};
  if (!n.IsMap()) return fail(decodeError(n, "limits", "a mapping"));
  struct Field {
    const char* key;
    int64_t* value;
  };
  for (Field f : {Field{"connections_per_human", &l.connectionsPerHuman},
                  Field{"connections_per_agent_key", &l.connectionsPerAgentKey},
                  Field{"history_requests_per_window", &l.historyRequestsPerWindow},
                  Field{"sessions_per_hour", &l.sessionsPerHour}, Field{"agent_joins", &l.agentJoins},
                  Field{"session_file_bytes", &l.sessionFileBytes}, Field{"reply_bytes", &l.replyBytes},
                  Field{"proxy_body_bytes", &l.proxyBodyBytes},
                  Field{"min_body_bytes_per_second", &l.minBodyBytesPerSecond},
                  Field{"body_rate_window_seconds", &l.bodyRateWindowSeconds}}) {
    if (Status st = readInt(n, f.key, f.value); !st) return st;
    if (*f.value < 1) return fail(decodeError(n[f.key], f.key, "a positive integer"));
  }
  return {};
}

// "host:port", "[v6]:port"; the host must be an address (no name lookups at start).
Status decodeMetrics(const YAML::Node& root, Config::Metrics& m) {
  YAML::Node n = root["metrics"];
  if (!n || n.IsNull()) return {};
  if (!n.IsMap()) return fail(decodeError(n, "metrics", "a mapping"));
  std::string listen;
  if (Status st = readString(n, "listen", &listen); !st) return st;
  if (listen.empty()) return {};
  auto bad = [&] { return fail(decodeError(n["listen"], "listen", "an address and port like 127.0.0.1:9464")); };
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return bad();
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return bad();
  m.host = host;
  m.port = static_cast<uint16_t>(p);
  return {};
}

}  // namespace

std::string Config::absPath(std::string_view path) const {
  if (path.empty() || path[0] == '/') return std::string(path);
  return cleanPath(fs::path(file).parent_path().string() + "/" + std::string(path));
}

Status decodeConfig(std::string_view yaml, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (!root || root.IsNull()) return {};
  if (!root.IsMap()) return fail(decodeError(root, "the configuration", "a mapping"));
  Status st = readInt(root, "port", &cfg.port);
  if (st) st = readString(root, "name", &cfg.name);
  if (st) st = decodeLogging(root, cfg.logging);
  if (st) st = readString(root, "ums", &cfg.ums);
  if (st && root["api_keys"]) {
    cfg.apiKeys.clear();
    st = decodeAgentKeys(root["api_keys"], "api_keys", &cfg.apiKeys);
  }
  if (st) st = readString(root, "api_keys_file", &cfg.apiKeysFile);
  if (st) st = readString(root, "channel_config_dir", &cfg.channelConfigDir);
  if (st) st = readInt(root, "ping_interval_ms", &cfg.pingIntervalMs);
  if (st) st = readInt(root, "pong_timeout_ms", &cfg.pongTimeoutMs);
  if (st) st = readInt(root, "outbound_queue_messages", &cfg.outboundQueueMessages);
  if (st) st = readInt(root, "outbound_queue_bytes", &cfg.outboundQueueBytes);
  if (st) st = readInt(root, "floor_idle_seconds", &cfg.floorIdleSeconds);
  if (st) st = readInt(root, "token_cache_seconds", &cfg.tokenCacheSeconds);
  if (st) st = decodeLimits(root, cfg.limits);
  if (st) st = decodeCluster(root, cfg.cluster);
  if (st) st = decodeMetrics(root, cfg.metrics);
  return st;
}

Config loadConfig(const std::string& path) {
  Config cfg;
  // A missing file means the defaults; any other read failure (a directory, no permission) is fatal.
  if (auto text = fdio::readWholeFile(path))
    checks::Assert(decodeConfig(*text, cfg));
  else if (!text.error().isNotFound())
    checks::raise(text.error());
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  checks::Assert(!ec, "cannot resolve %s: %s", path, ec.message());
  cfg.file = cleanPath(abs.string());

  cfg.logging.path = cfg.absPath(cfg.logging.path);
  if (!cfg.channelConfigDir.empty() && cfg.channelConfigDir[0] != '/')
    cfg.channelConfigDir = cfg.absPath(cfg.channelConfigDir);
  checks::Assert(readAgentKeysFile(cfg));
  if (cfg.ums.empty()) cfg.ums = kDefaultUMS;
  (void)logger::InitLogging(&cfg.logging);  // a failure leaves logging on standard error
  return cfg;
}

}  // namespace halyx
