/*
 * Checks what the configuration checker reports and that it agrees with the decoder the server
 * uses. The first test writes small configurations to disk, runs checkConfig on them and compares
 * the rendered problems, in order, with a table whose paths expand() fills in. The second decodes
 * YAML text twice, once collecting problems and once for a plain status, and expects the same
 * wording from both.
 */
#include "app/config_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.hpp"
#include "support/process.hpp"

namespace halyx {
namespace {

namespace fs = std::filesystem;

// Each case writes the files into a fresh directory (halyx.yaml, and ch/ as its channel
// directory unless the configuration names another) and lists what the checker reports, $D
// standing for the directory.
struct Case {
  // Printed when the lists differ, to tell which case it was.
  const char* what;
  // Path relative to the case's directory, then the content.
  std::vector<std::pair<std::string, std::string>> files;
  // Full lines in the order reported; empty for a configuration with no problems.
  std::vector<std::string> want;
};

// Replaces each $D, as a line may hold two: the duplicate key in keys.yaml also names halyx.yaml.
// The search restarts at the beginning after a replacement, so dir itself must hold no $D or the
// loop would not end.
std::string expand(std::string s, const std::string& dir) {
  for (auto at = s.find("$D"); at != std::string::npos; at = s.find("$D")) s.replace(at, 2, dir);
  return s;
}

TEST(CheckConfig, ReportsEachProblemWithItsFileAndLine) {
  const std::string ch = "channel_config_dir: ch\n";
  const std::vector<Case> cases = {
      {"a clean configuration (0 turns the floor's idle bound and the token cache off)",
       {{"halyx.yaml", ch + "port: 7000\nmetrics: {listen: \"127.0.0.1:9464\"}\nfloor_idle_seconds: 0\ntoken_cache_seconds: 0\n"}, {"ch/default.yaml", "secretary: {enabled: true}\n"}}, {}},
      {"unknown keys at every level",
       {{"halyx.yaml", ch + "prot: 7000\nlogging: {paht: x}\nlimits: {reply_byte: 9}\ncluster: {nats_url: u, node_id: n, part: 2}\nmetrics: {listn: x}\n"}},
       {"$D/halyx.yaml:2: unknown key \"prot\" in the configuration", "$D/halyx.yaml:3: unknown key \"paht\" in logging",
        "$D/halyx.yaml:4: unknown key \"reply_byte\" in limits", "$D/halyx.yaml:5: unknown key \"part\" in cluster",
        "$D/halyx.yaml:6: unknown key \"listn\" in metrics"}},
      {"wrong types, all of them",
       {{"halyx.yaml", ch + "port: abc\nname: [a]\nlogging: {debug: maybe}\nlimits: 3\nping_interval_ms: 1.5\n"}},
       {"$D/halyx.yaml:2: cannot decode \"abc\" into port (an integer)", "$D/halyx.yaml:3: cannot decode \"a list\" into name (a text)",
        "$D/halyx.yaml:4: cannot decode \"maybe\" into debug (a boolean)", "$D/halyx.yaml:5: cannot decode \"3\" into limits (a mapping)",
        "$D/halyx.yaml:6: cannot decode \"1.5\" into ping_interval_ms (an integer)"}},
      {"ports and sizes out of range",
       {{"halyx.yaml", ch + "port: 65536\noutbound_queue_bytes: 0\ntoken_cache_seconds: -1\nlimits:\n  session_file_bytes: -5\n"
                            "metrics: {listen: \"127.0.0.1:99999\"}\nlogging: {trace: 256}\n"}},
       {"$D/halyx.yaml:2: cannot decode \"65536\" into port (a port from 1 to 65535)",
        "$D/halyx.yaml:3: cannot decode \"0\" into outbound_queue_bytes (a positive integer)",
        "$D/halyx.yaml:4: cannot decode \"-1\" into token_cache_seconds (an integer of 0 or more)",
        "$D/halyx.yaml:6: cannot decode \"-5\" into session_file_bytes (a positive integer)",
        "$D/halyx.yaml:7: cannot decode \"127.0.0.1:99999\" into listen (an address and port like 127.0.0.1:9464)",
        "$D/halyx.yaml:8: cannot decode \"256\" into trace (an integer from 0 to 255)"}},
      {"missing files and directories",
       {{"halyx.yaml", "api_keys_file: keys.yaml\nchannel_config_dir: nowhere\nlogging: {path: log.txt/inner}\n"}, {"log.txt", "a file"}},
       {"$D/halyx.yaml:1: api_keys_file: open $D/keys.yaml: No such file or directory",
        "$D/halyx.yaml:2: channel_config_dir $D/nowhere: no such directory",
        "$D/halyx.yaml:3: logging path $D/log.txt/inner: $D/log.txt is not a directory"}},
      {"an unreadable channel file and a channel directory that is a file",
       {{"halyx.yaml", ch}, {"ch/x.yaml/inner", ""}},
       {"$D/ch/x.yaml: cannot read the channel file: read $D/ch/x.yaml: Is a directory"}},
      {"duplicate API keys, within the file and across the keys file",
       {{"halyx.yaml", ch + "api_keys:\n  - k1\n  - {key: k2, rate: 5}\n  - \" k1 \"\napi_keys_file: keys.yaml\n"},
        {"keys.yaml", "- {key: k2, name: Other}\n"}},
       {"$D/halyx.yaml:5: duplicate API key (first on line 3)",
        "$D/keys.yaml:1: duplicate API key (first on $D/halyx.yaml:4)"}},
      {"bad channel patterns and entries in both key lists",
       {{"halyx.yaml", ch + "api_keys:\n  - {key: k1, channels: [\"a/b\"]}\n  - {key: k2, channels: [\"#\"]}\n  - {key: k3, chanels: [a]}\napi_keys_file: keys.yaml\n"},
        {"keys.yaml", "- {key: k4, channels: [\"x\\\\y\"]}\n- {rate: 3}\n"}},
       {"$D/halyx.yaml:3: api_keys entry: a channel must be a name or pattern, such as ops or #user_*",
        "$D/halyx.yaml:4: api_keys entry: a channel must be a name or pattern, such as ops or #user_*",
        "$D/halyx.yaml:5: api_keys entry: unknown field \"chanels\" (key, name, channels, rate, pool)",
        "$D/keys.yaml:1: $D/keys.yaml entry: a channel must be a name or pattern, such as ops or #user_*",
        "$D/keys.yaml:2: $D/keys.yaml entry: needs a key"}},
      {"channel files: wrong types, unknown keys and strategies, broken YAML",
       {{"halyx.yaml", ch},
        {"ch/a.yaml", "channel: {id: a, nmae: a}\nsecretary:\n  enabled: maybe\n  modle: x\n  keep_recent_count: many\nmoderator:\n  strategy: fancy\n  config: 3\n"},
        {"ch/b.yaml", "secretary: [1\n"},
        {"ch/c.yaml", "moderator:\n  strategy: broadcast_convergence\n  config: {timeout_ms: 3000}\n"},
        {"ch/d.yaml", "moderator: on\n"},
        {"ch/notes.txt", "not a channel file: [\n"}},
       {"$D/ch/a.yaml:1: unknown key \"nmae\" in channel", "$D/ch/a.yaml:3: cannot decode \"maybe\" into enabled (a boolean)",
        "$D/ch/a.yaml:4: unknown key \"modle\" in secretary",
        "$D/ch/a.yaml:5: cannot decode \"many\" into keep_recent_count (an integer)",
        "$D/ch/a.yaml:7: unknown strategy \"fancy\" (direct, serial_pipeline, broadcast_convergence); routed as direct",
        "$D/ch/a.yaml:8: cannot decode \"3\" into config (a mapping, else it is not read)",
        "$D/ch/b.yaml:2: end of sequence flow not found",
        "$D/ch/c.yaml:3: timeout_ms 3000 is an integer and is not read; write 3000.0",
        "$D/ch/d.yaml:1: cannot decode \"on\" into moderator (a mapping, else it is not read)"}},
      {"a configuration that is no YAML mapping", {{"halyx.yaml", "- a\n"}},
       {"$D/halyx.yaml:1: cannot decode \"a list\" into the configuration (a mapping)",
        "$D/halyx.yaml: channel_config_dir $D/cfg/channels: no such directory"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // Made even when the case puts nothing in it, because a missing channel directory is a problem
    // of its own and would add a line.
    fs::create_directories(dir.path() / "ch");
    for (const auto& [name, content] : c.files) {
      // Creates the folders on the way, which is also what makes ch/x.yaml a directory.
      fs::create_directories((dir.path() / name).parent_path());
      dir.write(name, content);
    }
    std::vector<std::string> got;
    for (const auto& p : checkConfig((dir.path() / "halyx.yaml").string())) got.push_back(problemLine(p));
    std::vector<std::string> want;
    // The path is known once the directory exists, hence the late expansion.
    for (const auto& w : c.want) want.push_back(expand(w, dir.path().string()));
    EXPECT_EQ(got, want) << c.what;
  }
}

// What the checker reports as refused, the server refuses too, with the same text; what the
// server passes over (an unknown key) it starts with.
TEST(CheckConfig, TheServerRefusesWhatTheCheckerReportsAsRefused) {
  for (const char* yaml : {"port: 0\n", "limits: {agent_joins: 0}\n", "metrics: {listen: nohost}\n",
                           "api_keys: [{key: k, channels: [\"a/b\"]}]\n"}) {
    Config cfg;
    ConfigProblems problems;
    decodeConfig(yaml, cfg, problems);
    // Stops here unless there is exactly one, since list()[0] is read below.
    ASSERT_EQ(problems.list().size(), 1u) << yaml;
    auto st = decodeConfig(yaml, cfg);
    ASSERT_FALSE(st) << yaml;
    // A collected problem's text has no position, so the prefix is added to match the status
    // message.
    EXPECT_EQ(st.error().message(), "yaml: line 1: " + problems.list()[0].text);
  }
  Config cfg;
  // The first test has the checker report this same key; the decoder accepts it.
  EXPECT_TRUE(decodeConfig("prot: 1\n", cfg));
}

}  // namespace
}  // namespace halyx
