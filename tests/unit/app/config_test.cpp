/*
 * Checks how YAML text becomes a Config, which exact errors bad input gives, and how paths and
 * files are resolved. Most tests hand text to decodeConfig, which fills the struct passed in and
 * returns a status carrying the error message. The absPath test needs no YAML, and the last test
 * goes through loadConfig because it needs real paths on disk. Environment variables are read
 * during decoding, so a test that refers to one has to set it first.
 */
#include "app/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/checks/checks.hpp"
#include "support/process.hpp"

namespace halyx {
namespace {

TEST(Config, DefaultsAndDecoding) {
  Config cfg;
  ASSERT_TRUE(decodeConfig("", cfg));
  EXPECT_EQ(cfg.port, 6283);
  EXPECT_EQ(cfg.name, "Assistant");
  EXPECT_EQ(cfg.logging.path, "logs");
  EXPECT_EQ(cfg.channelConfigDir, "cfg/channels");

  // The input mixes forms that must not fail: an unknown key is passed over, and a key with no
  // value, as ums here, decodes to an empty text.
  ASSERT_TRUE(decodeConfig(R"(
port: 7000
name: ""
unknown_key: {a: 1}
ums:
logging: {path: ../log, split: 1000, keep: 3, debug: true, trace: 1}
api_keys: [k1, " k2 "]
)", cfg));
  EXPECT_EQ(cfg.port, 7000);
  // A key given as empty is not the same as an absent one: the name stays empty and does not fall
  // back to "Assistant".
  EXPECT_EQ(cfg.name, "");
  EXPECT_EQ(cfg.ums, "");
  EXPECT_EQ(cfg.logging.split, 1000);
  EXPECT_EQ(cfg.logging.keep, 3);
  EXPECT_TRUE(cfg.logging.debug);
  EXPECT_EQ(cfg.logging.trace, 1);
  // Key texts are not trimmed, so the quoted " k2 " keeps both spaces. The comparison covers the
  // whole entries, so their other fields must still have their default values.
  EXPECT_EQ(cfg.apiKeys, (std::vector<auth::AgentKey>{{.key = "k1"}, {.key = " k2 "}}));
  EXPECT_FALSE(cfg.cluster.enabled());  // one process, no NATS, unless a cluster is named

  ASSERT_TRUE(decodeConfig("cluster: {node_id: n1, nats_url: \"nats://127.0.0.1:4222\"}", cfg));
  EXPECT_TRUE(cfg.cluster.enabled());
  // The section gave just node_id and nats_url; the name, the partitions and the cut-off time are
  // defaults.
  EXPECT_EQ(cfg.cluster.name, "halyx");
  EXPECT_EQ(cfg.cluster.nodeId, "n1");
  EXPECT_EQ(cfg.cluster.partitions, 8);
  EXPECT_EQ(cfg.cluster.cutOffSeconds, 5);
  // A single URL becomes a list of one, so code that reads natsUrls handles one form whichever way
  // it was written.
  EXPECT_EQ(cfg.cluster.natsUrls, (std::vector<std::string>{"nats://127.0.0.1:4222"}));
  // The servers of a NATS cluster, any of which the node may use.
  ASSERT_TRUE(decodeConfig("cluster:\n  node_id: n1\n  nats_url: [nats://10.0.0.1:4222, \"nats://10.0.0.2:4222\",\n"
                           "             nats://10.0.0.3:4222]\n",
                           cfg));
  EXPECT_EQ(cfg.cluster.natsUrls,
            (std::vector<std::string>{"nats://10.0.0.1:4222", "nats://10.0.0.2:4222", "nats://10.0.0.3:4222"}));

  EXPECT_FALSE(cfg.metrics.enabled());  // no metrics listener unless one is named
  ASSERT_TRUE(decodeConfig("metrics: {listen: \"127.0.0.1:9464\"}", cfg));
  EXPECT_TRUE(cfg.metrics.enabled());
  EXPECT_EQ(cfg.metrics.host, "127.0.0.1");
  EXPECT_EQ(cfg.metrics.port, 9464);
  // An IPv6 address needs brackets to set its colons apart from the port's. They are not part of
  // the host: "[::1]:9100" gives "::1" and 9100.
  ASSERT_TRUE(decodeConfig("metrics: {listen: \"[::1]:9100\"}", cfg));
  EXPECT_EQ(cfg.metrics.host, "::1");
  EXPECT_EQ(cfg.metrics.port, 9100);
}

TEST(Config, WrongTypesAreErrorsNamingKeyAndLine) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"port: abc", R"(yaml: line 1: cannot decode "abc" into port (an integer))"},
      {"name: x\nport: 3000.5", R"(yaml: line 2: cannot decode "3000.5" into port (an integer))"},
      {"api_keys: key", R"(yaml: line 1: cannot decode a text into api_keys (a list of keys))"},
      {"logging: {debug: maybe}", R"(yaml: line 1: cannot decode "maybe" into debug (a boolean))"},
      {"logging: {trace: 300}", R"(yaml: line 1: cannot decode "300" into trace (an integer from 0 to 255))"},
      {"name: [a]", R"(yaml: line 1: cannot decode "a list" into name (a text))"},
      {"- a\n- b", R"(yaml: line 1: cannot decode "a list" into the configuration (a mapping))"},
      {"cluster: nats://x", R"(yaml: line 1: cannot decode "nats://x" into cluster (a mapping))"},
      {"cluster: {node_id: a}", "yaml: line 1: the cluster section needs nats_url"},
      {"cluster:\n  nats_url: nats://127.0.0.1:4222\n", "yaml: line 2: the cluster section needs node_id"},
      {"cluster: {node_id: a, nats_url: []}", "yaml: line 1: the cluster section needs nats_url"},
      {"cluster: {node_id: a, nats_url: {u: v}}",
       R"(yaml: line 1: cannot decode "a mapping" into nats_url (a URL or a list of URLs))"},
      {"cluster:\n  node_id: a\n  nats_url:\n    - nats://h:1\n    - [nats://h:2]\n",
       R"(yaml: line 5: cannot decode "a list" into nats_url (a URL or a list of URLs))"},
      {"cluster: {nats_url: u, node_id: a.b}", R"(yaml: line 1: cannot decode "a.b" into node_id (1 to 64 letters, digits, "-" or "_"))"},
      {"cluster: {nats_url: u, node_id: a, partitions: 0}",
       R"(yaml: line 1: cannot decode "0" into partitions (an integer from 1 to 1024))"},
      {"cluster: {nats_url: u, node_id: a, cut_off_seconds: 0}",
       R"(yaml: line 1: cannot decode "0" into cut_off_seconds (an integer from 1 to 3600))"},
      {"metrics: 9464", R"(yaml: line 1: cannot decode "9464" into metrics (a mapping))"},
      {"metrics: {listen: [a]}", R"(yaml: line 1: cannot decode "a list" into listen (a text))"},
      {"database: {pool: 2}", "yaml: line 1: the database section needs url"},
      {"database:\n  url: postgres://h/db\n  pool: 0", R"(yaml: line 3: cannot decode "0" into pool (an integer from 1 to 1000))"},
      {"database:\n  url: postgres://u:secret@h/db",
       R"(yaml: line 2: the database url must not hold the password: give it as password: "${VARIABLE}" or in password_file)"},
      {"database:\n  url: postgres://u@h/db?sslmode=require&password=secret",
       R"(yaml: line 2: the database url must not hold the password: give it as password: "${VARIABLE}" or in password_file)"},
      {"database:\n  url: postgres://u@h/db\n  password: \"${HALYX_TEST_UNSET_VARIABLE}\"",
       "yaml: line 3: environment variable HALYX_TEST_UNSET_VARIABLE is not set or empty"},
  };
  for (const auto& c : cases) {
    // A new Config for each case keeps what one case decoded before failing out of the next.
    Config cfg;
    auto st = decodeConfig(c.yaml, cfg);
    ASSERT_FALSE(st) << c.yaml;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // An address the metrics listener cannot take.
  for (std::string listen : {"9464", ":9464", "localhost:9464", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000",
                             "127.0.0.1:94x4"}) {
    Config cfg;
    auto st = decodeConfig("metrics:\n  listen: \"" + listen + "\"", cfg);
    ASSERT_FALSE(st) << listen;
    EXPECT_EQ(st.error().message(), "yaml: line 2: cannot decode \"" + listen +
                                        "\" into listen (an address and port like 127.0.0.1:9464)");
  }
  Config cfg;
  auto syntax = decodeConfig("port: [1", cfg);
  ASSERT_FALSE(syntax);
  // Just the prefix is checked, which leaves the wording and the exact line of a syntax error
  // open.
  EXPECT_THAT(syntax.error().message(), ::testing::StartsWith("yaml: line "));
}

// The password comes from the environment through the ${...} form and ends up in its own field,
// while the URL keeps its user, port and query exactly as written. The table above holds the other
// half of the rule: a password inside the URL, after the user or as a query parameter, is an
// error, and so is a variable that is not set.
TEST(Config, DatabaseSectionKeepsItsPasswordOutOfTheURL) {
  Config cfg;
  EXPECT_FALSE(cfg.database.enabled());
  ::setenv("HALYX_TEST_PG_SECRET", "s3cr3t", 1);
  ASSERT_TRUE(decodeConfig("database:\n  url: \"postgres://halyx@db.internal:5432/halyx?sslmode=verify-full\"\n"
                           "  pool: 12\n  password: \"${HALYX_TEST_PG_SECRET}\"\n",
                           cfg));
  EXPECT_TRUE(cfg.database.enabled());
  EXPECT_EQ(cfg.database.url, "postgres://halyx@db.internal:5432/halyx?sslmode=verify-full");  // passed through
  EXPECT_EQ(cfg.database.pool, 12);
  EXPECT_EQ(cfg.database.password, "s3cr3t");
  ::unsetenv("HALYX_TEST_PG_SECRET");
}

TEST(Config, PathsCountFromTheConfigurationFile) {
  Config cfg;
  // Relative paths are joined to the directory of this file, here /etc/x, and not to the directory
  // the process runs in. An absolute path is returned as it is.
  cfg.file = "/etc/x/halyx.yaml";
  EXPECT_EQ(cfg.absPath("channels"), "/etc/x/channels");
  EXPECT_EQ(cfg.absPath("/srv/ch"), "/srv/ch");
  // An empty path stays empty and does not turn into the configuration directory, so a caller can
  // still tell that no path was given.
  EXPECT_EQ(cfg.absPath(""), "");
  // The result is normalized: /etc/x/../log becomes /etc/log, and below, the "./", the doubled
  // slash and the trailing slash all disappear.
  EXPECT_EQ(cfg.absPath("../log"), "/etc/log");
  EXPECT_EQ(cfg.absPath("./a//b/"), "/etc/x/a/b");
}

TEST(Config, APathNamingADirectoryIsAReadFailure) {
  testing::TempDir dir;
  // loadConfig returns the Config itself, so a failure does not show in its result;
  // checks::recover runs the call and hands the failure back, or nothing if there was none.
  auto err = checks::recover([&] { (void)loadConfig(dir.path().string()); });
  ASSERT_TRUE(err);
  // This is the system's text for EISDIR. On Linux a directory opens for reading without an error
  // and the read is what fails, so checking the open alone would miss this case.
  EXPECT_THAT(err->message(), ::testing::HasSubstr("Is a directory"));
  // A missing file still means the defaults.
  EXPECT_FALSE(checks::recover([&] { EXPECT_EQ(loadConfig((dir.path() / "none.yaml").string()).port, 6283); }));
}

}  // namespace
}  // namespace halyx
