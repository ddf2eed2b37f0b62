/*
 * Checks how API keys are read, first from YAML text through decodeAgentKeys, then from files
 * through loadConfig and loadAgentKeys. The first two tests are tables run through decode(): one
 * compares the keys decoded, the other the exact error text. The last test rewrites the same files
 * step by step, so its checks depend on the order they stand in.
 */
#include "app/agent_keys_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/config.hpp"
#include "foundation/checks/checks.hpp"
#include "support/process.hpp"

namespace halyx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Joins the decoder's status and its output list into one Result. Malformed YAML throws in
// YAML::Load before the decoder runs, so the tables need text that parses.
Result<std::vector<auth::AgentKey>> decode(const std::string& yaml) {
  std::vector<auth::AgentKey> out;
  auto st = decodeAgentKeys(YAML::Load(yaml), "api_keys", &out);
  if (!st) return fail(st.error());
  return out;
}

TEST(AgentKeysConfig, PlainKeysAndEntriesWithNameChannelsAndRate) {
  ::setenv("HALYX_TEST_AGENT_KEY", "key-from-env", 1);
  // A missing field keeps its default, and a name with no value counts as missing. The channel ops
  // comes out as #ops, while channels: [] is expected as a scope built from an empty list rather
  // than as the default. Variables are expanded as the whole key or inside it:
  // pre-${HALYX_TEST_AGENT_KEY} gives pre-key-from-env.
  struct Case {
    std::string yaml;
    std::vector<auth::AgentKey> want;
  } cases[] = {
      {"[k1, k2]", {{.key = "k1"}, {.key = "k2"}}},
      {"[]", {}},
      {"", {}},
      {"- {key: k1, name: Writer, channels: [ops, \"#user_*\"], rate: 50}",
       {{.key = "k1", .name = "Writer", .channels = ChannelScope({"#ops", "#user_*"}), .rate = 50}}},
      {"- k0\n- key: k1\n  name: Reviewer\n", {{.key = "k0"}, {.key = "k1", .name = "Reviewer"}}},
      {"- {key: k1, channels: []}", {{.key = "k1", .channels = ChannelScope(std::vector<std::string>{})}}},
      {"- {key: k1, name: }", {{.key = "k1"}}},
      {"- ${HALYX_TEST_AGENT_KEY}\n- {key: \"pre-${HALYX_TEST_AGENT_KEY}\"}",
       {{.key = "key-from-env"}, {.key = "pre-key-from-env"}}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.yaml);
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.yaml;
  }
}

TEST(AgentKeysConfig, BadEntriesNameTheProblemAndNeverTheKey) {
  ::unsetenv("HALYX_TEST_UNSET_KEY");
  ::setenv("HALYX_TEST_EMPTY_KEY", "", 1);
  // Unset and empty variables share one message, and the bad entry after k1 shows that the line
  // reported is the entry's own, 2 rather than 1.
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"s3cret-key", "yaml: line 1: cannot decode a text into api_keys (a list of keys)"},
      {"- {key: s3cret-key, chanels: [ops]}",
       "yaml: line 1: api_keys entry: unknown field \"chanels\" (key, name, channels, rate, pool)"},
      {"- {key: s3cret-key, rate: 0}", "yaml: line 1: api_keys entry: rate must be a positive integer (chat messages per 10 s)"},
      {"- {key: s3cret-key, rate: lots}",
       "yaml: line 1: api_keys entry: rate must be a positive integer (chat messages per 10 s)"},
      {"- {key: s3cret-key, channels: ops}",
       "yaml: line 1: api_keys entry: channels must be a list of channel names or patterns"},
      {"- {key: s3cret-key, channels: [\"\"]}",
       "yaml: line 1: api_keys entry: a channel must be a name or pattern, such as ops or #user_*"},
      {"- {key: s3cret-key, name: [a]}", "yaml: line 1: api_keys entry: name must be a text"},
      {"- {name: Writer}", "yaml: line 1: api_keys entry: needs a key"},
      {"- {key: [s3cret-key]}", "yaml: line 1: api_keys entry: the key must be a text, not a list"},
      {"- [s3cret-key]", "yaml: line 1: api_keys entry: must be a key or a mapping with key, name, channels, rate, pool"},
      {"- k1\n- \"s3cret-${HALYX_TEST_UNSET_KEY}\"",
       "yaml: line 2: api_keys entry: environment variable HALYX_TEST_UNSET_KEY is not set or empty"},
      {"- {key: \"${HALYX_TEST_EMPTY_KEY}\"}",
       "yaml: line 1: api_keys entry: environment variable HALYX_TEST_EMPTY_KEY is not set or empty"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.yaml);
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().message(), c.want);
    // Fails even if an expected text above is edited to quote the key, which the comparison alone
    // would accept.
    EXPECT_THAT(got.error().message(), Not(HasSubstr("s3cret")));
  }
}

TEST(AgentKeysConfig, TheKeysFileIsJoinedToTheListAndReadAgainOnReload) {
  testing::TempDir dir;
  dir.write("etc/halyx.yaml", "api_keys: [inline-key]\napi_keys_file: secrets/keys.yaml\n");
  dir.write("etc/secrets/keys.yaml", "- file-key\n- {key: named-key, name: Bot, rate: 5}\n");
  std::string file = (dir.path() / "etc/halyx.yaml").string();
  Config cfg = loadConfig(file);
  // The inline list comes first, then the file's keys in their order.
  EXPECT_EQ(cfg.apiKeys, (std::vector<auth::AgentKey>{{.key = "inline-key"}, {.key = "file-key"},
                                                       {.key = "named-key", .name = "Bot", .rate = 5}}));
  auto again = loadAgentKeys(file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, cfg.apiKeys);

  // What a reload refuses, so that the keys in use stay.
  dir.write("etc/secrets/keys.yaml", "- {key: named-key, rate: -1}\n");
  EXPECT_THAT(loadAgentKeys(file).error().message(), HasSubstr("keys.yaml entry: rate must be a positive integer"));
  dir.write("etc/secrets/keys.yaml", "- [unclosed\n");
  EXPECT_THAT(loadAgentKeys(file).error().message(), HasSubstr("keys.yaml: yaml: line "));
  std::filesystem::remove(dir.path() / "etc/secrets/keys.yaml");
  EXPECT_THAT(loadAgentKeys(file).error().message(), HasSubstr("failed to read api_keys_file: "));
  // loadConfig returns a plain Config, so its failure is caught with checks::recover, where
  // loadAgentKeys returns an error.
  EXPECT_THAT(checks::recover([&] { (void)loadConfig(file); })->message(), HasSubstr("failed to read api_keys_file: "));
  // An empty list decodes without error in the first test, yet a configuration that ends up with
  // no keys is refused.
  dir.write("etc/halyx.yaml", "port: 1\n");
  EXPECT_EQ(loadAgentKeys(file).error().message(), "no API keys configured");
  EXPECT_THAT(loadAgentKeys((dir.path() / "gone.yaml").string()).error().message(),
              HasSubstr("failed to read the configuration: "));
}

}  // namespace
}  // namespace halyx
