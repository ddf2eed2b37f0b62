/*
 * Checks which file a channel's configuration is loaded from and how its YAML is parsed.
 * LoadChannelConfig looks in a directory set for the whole process, tries the channel's own file,
 * then default.yaml, and otherwise returns an error. parseConfig takes the text and the channel id
 * directly, so the tests of defaults, environment variables and alias limits need no files.
 */
#include "channel_config/channel_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.hpp"

namespace halyx::channelcfg {
namespace {

// Gives each test its own directory and replaces the process-wide setting afterwards, so that no
// later test goes on reading from this one.
class ChannelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { SetConfigDir(dir.path().string()); }
  void TearDown() override { SetConfigDir(""); }
  testing::TempDir dir;
};

// The steps build on each other: default.yaml, written early on, is still the file that the last
// step falls back to.
TEST_F(ChannelConfigTest, OwnFileDefaultFileAndNone) {
  auto none = LoadChannelConfig("#general");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "channel config not found for general");

  dir.write("default.yaml", "moderator: {enabled: true, strategy: broadcast_convergence}\n");
  ::testing::internal::CaptureStdout();
  auto fallback = LoadChannelConfig("#general");
  // The path printed is that of the channel's own file, even though it does not exist and
  // default.yaml is what gets loaded.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "channelConfigPath:  " + dir.path().string() + "/general.yaml\n");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->id, "general");
  EXPECT_EQ(fallback->name, "general");
  EXPECT_EQ(fallback->moderator.strategy, "broadcast_convergence");

  dir.write("general.yaml", "channel: {id: other, name: other}\nsecretary:\n  enabled: true\n");
  auto own = LoadChannelConfig("general");  // with or without "#": the same file
  ASSERT_TRUE(own);
  // The id comes from the channel asked for; the "other" written in the file does not count.
  EXPECT_EQ(own->id, "general");
  EXPECT_TRUE(own->secretary.enabled);
  EXPECT_EQ(own->secretary.compressionThreshold, 50);
  EXPECT_EQ(own->secretary.keepRecentCount, 20);
  EXPECT_EQ(own->secretary.model, "gpt-4");
  // The two files are not merged. The channel's own file names no strategy, so the built-in
  // "direct" applies and not the one in default.yaml.
  EXPECT_EQ(own->moderator.strategy, "direct");
  EXPECT_FALSE(own->moderator.enabled);

  // A syntax error in the channel's own file fails the load; the default is not tried.
  dir.write("general.yaml", "secretary: [unclosed\n");
  EXPECT_FALSE(LoadChannelConfig("#general"));
  // A name that climbs out of the directory never names a file: the default is used.
  dir.write("../escape.yaml", "moderator: {enabled: true}\n");
  auto climbing = LoadChannelConfig("#../escape");
  ASSERT_TRUE(climbing);
  // escape.yaml names no strategy and would have given "direct", so this value shows that
  // default.yaml was read.
  EXPECT_EQ(climbing->moderator.strategy, "broadcast_convergence");
}

TEST(ChannelConfig, ParsingDefaultsTypesAndEnvironment) {
  ::setenv("HALYX_TEST_KEY", "k-123", 1);
  ::setenv("HALYX_TEST_HOST", "llm.local", 1);
  ::unsetenv("HALYX_TEST_UNSET");
  auto cfg = parseConfig(R"(
secretary:
  llm_endpoint: "http://${HALYX_TEST_HOST}:${HALYX_TEST_HOST}/v1"
  llm_api_key: ${HALYX_TEST_KEY}
  model: ${HALYX_TEST_UNSET}
  compression_threshold: 0
  keep_recent_count: -3
  compression_prompt: "keep ${HALYX_TEST_KEY} %s"
moderator:
  enabled: true
  strategy: serial_pipeline
  config: {participants_order: [a2, a1], timeout_ms: 3000.0, retries: 3}
)", "ops");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->secretary.llmEndpoint, "http://llm.local:llm.local/v1");
  EXPECT_EQ(cfg->secretary.llmAPIKey, "k-123");
  // A reference to an unset variable stays as written. The model is therefore not empty, and the
  // default "gpt-4" does not replace it.
  EXPECT_EQ(cfg->secretary.model, "${HALYX_TEST_UNSET}");  // expanded before the defaults
  // Zero counts as not given and becomes the default 50, while the negative count below is kept.
  EXPECT_EQ(cfg->secretary.compressionThreshold, 50);
  EXPECT_EQ(cfg->secretary.keepRecentCount, -3);
  // The prompt is not expanded, unlike the endpoint and the key, so ${...} and %s reach it
  // literally.
  EXPECT_EQ(cfg->secretary.compressionPrompt, "keep ${HALYX_TEST_KEY} %s");
  // Free-form moderator settings keep the number type they were written with: 3000.0 stays a
  // double although it is whole, and 3 is an integer.
  EXPECT_TRUE(cfg->moderator.config.at("timeout_ms").is_double());
  EXPECT_TRUE(cfg->moderator.config.at("retries").is_int64());
  EXPECT_EQ(cfg->moderator.config.at("participants_order").as_array().size(), 2u);

  auto bad = parseConfig("secretary: {compression_threshold: many}", "ops");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("compression_threshold"));
  auto empty = parseConfig("", "ops");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->moderator.strategy, "direct");
}

TEST(ChannelConfig, AliasesThatNeverEndOrExplodeAreRefused) {
  // An alias inside its own anchor: an endless tree.
  auto cycle = parseConfig("moderator:\n  config: &a {x: *a}\n", "ops");
  ASSERT_FALSE(cycle);
  EXPECT_THAT(cycle.error().message(), ::testing::HasSubstr("nested deeper than 64 levels"));
  // Seven levels, each ten of the one before: ten million values from a few hundred bytes.
  std::string bomb = "moderator:\n  config:\n    l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // The first pass adds "l1: &l1 [*l0, *l0, ...]" with ten aliases, and each later pass refers to
  // the level before it. l0 holds 10 values, l1 100, and l6 10,000,000. The nesting stays far
  // below 64 levels, so it is the limit on values that must stop it.
  for (int i = 1; i < 7; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "    l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  auto exploded = parseConfig(bomb, "ops");
  ASSERT_FALSE(exploded);
  EXPECT_THAT(exploded.error().message(), ::testing::HasSubstr("more than 100000 values"));
  // Aliases within the limits are fine.
  auto shared = parseConfig("moderator:\n  config:\n    a: &v [1, 2]\n    b: *v\n", "ops");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->moderator.config.at("b").as_array().size(), 2u);
}

}  // namespace
}  // namespace halyx::channelcfg
