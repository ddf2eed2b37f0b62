// The server configuration: defaults, decoded from the YAML file over them, with relative
// paths made absolute against the configuration file's directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/apikey.hpp"
#include "core/config_problems.hpp"
#include "core/error.hpp"
#include "foundation/logger/log.hpp"

namespace halyx {

struct Config {
  int64_t port = 6283;
  std::string name = "Assistant";  // display name of every agent connection
  logger::LogConfig logging{.path = "logs"};
  std::string ums;  // user-management base URL; the built-in default when empty
  // Agent keys: the `api_keys` entries followed by those of `api_keys_file` (once loaded).
  std::vector<auth::AgentKey> apiKeys;
  std::string apiKeysFile;  // relative to the configuration file; empty when none
  std::string channelConfigDir = "cfg/channels";
  // WebSocket keep-alive: a ping after this much quiet, and the time its pong may take.
  int64_t pingIntervalMs = 60'000;
  int64_t pongTimeoutMs = 10'000;
  // A client further behind than this is closed as a slow consumer.
  int64_t outboundQueueMessages = 1024;
  int64_t outboundQueueBytes = 8 * 1024 * 1024;
  // A successful token check is reused for this long (0: every request asks the user service).
  int64_t tokenCacheSeconds = 10;
  // A floor whose holding agent has sent nothing accepted for this long no longer holds its session.
  int64_t floorIdleSeconds = 120;
  // What one client can make the server hold or keep (`limits:`); reaching one is logged and
  // told to the sender.
  struct Limits {
    int64_t connectionsPerHuman = 8;        // live connections of one signed-in human
    int64_t connectionsPerAgentKey = 16;    // live connections made with one agent key
    int64_t historyRequestsPerWindow = 10;  // WebSocket history requests per participant per 10 s
    int64_t sessionsPerHour = 600;          // new sessions one human creates per hour
    int64_t agentJoins = 10'000;            // channels an agent joins by its own requests
    int64_t sessionFileBytes = 64 << 20;    // size a session file may reach
    int64_t replyBytes = 4 << 20;           // an assembled streamed reply
    int64_t proxyBodyBytes = 1 << 20;       // a request body the sign-in proxy forwards
    // A request body must arrive at least this fast on average over each window: a slow phone
    // upload passes, a trickle that would hold a connection for hours does not.
    int64_t minBodyBytesPerSecond = 4 << 10;
    int64_t bodyRateWindowSeconds = 30;
  } limits;
  // Several processes sharing channels through NATS; off (one process holds everything) unless
  // the `cluster:` section names a NATS server.
  struct Cluster {
    std::string name = "halyx";
    std::string nodeId;
    std::vector<std::string> natsUrls;  // one server, or the servers of a NATS cluster
    int64_t partitions = 8;
    // With a database configured: reaching neither NATS nor PostgreSQL this long closes the
    // node's clients with 1012 so they move to a node that can.
    int64_t cutOffSeconds = 5;
    bool enabled() const { return !natsUrls.empty(); }
  } cluster;
  // /metrics on a listener of its own, never on the chat port; off unless `metrics: {listen:
  // "127.0.0.1:9464"}` names an address (host and port; the host a literal IPv4 or IPv6 address).
  struct Metrics {
    std::string host;
    uint16_t port = 0;
    bool enabled() const { return !host.empty(); }
  } metrics;
  // PostgreSQL, for state shared by nodes that do not share a data/ directory; off unless the
  // `database:` section names a URL. The password is never in the URL: it is `password` (as a
  // "${VAR}" reference to the environment) or the first line of `password_file`.
  struct Database {
    std::string url;           // "postgres://user@host:port/db?sslmode=verify-full", passed to libpq
    int64_t pool = 8;          // connections open at most
    std::string password;      // with its environment references put in
    std::string passwordFile;  // relative to the configuration file; empty when none
    bool enabled() const { return !url.empty(); }
  } database;
  std::string file;  // absolute path of the configuration file; never read from YAML

  // A path that is empty or absolute is returned unchanged; any other is joined to the
  // configuration file's directory and cleaned.
  std::string absPath(std::string_view path) const;
};

inline constexpr const char* kDefaultUMS = HALYX_DEFAULT_UMS;

// Decodes YAML text over the values already in cfg: absent keys keep them, a value of the wrong
// type or out of its range is noted (naming the key and the line) and leaves the setting as it
// was, an unknown key is noted as one the server ignores. `keyLines`, when given, gets the line of
// each `api_keys` entry decoded.
void decodeConfig(std::string_view yaml, Config& cfg, ConfigProblems& problems, std::vector<int>* keyLines = nullptr);
// The same, failing with the first problem the server cannot start with.
Status decodeConfig(std::string_view yaml, Config& cfg);

// Sets cfg.file to the absolute form of path and makes the log and channel directories absolute
// against its directory.
void resolvePaths(Config& cfg, const std::string& path);

// Reads the file (a missing file keeps the defaults), decodes it, resolves the paths, reads the
// agent keys file, fills in the default user-management endpoint and starts logging. Failures
// are raised.
Config loadConfig(const std::string& path);

}  // namespace halyx
