#include "core/channel_scope.hpp"

#include <gtest/gtest.h>

namespace halyx {
namespace {

TEST(ChannelScope, PatternsMatchWholeNames) {
  struct Case {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {"#ops", "#ops", true},
      {"#ops", "#ops2", false},   // the whole name, not a prefix
      {"#ops", "#op", false},
      {"#user_*", "#user_1", true},
      {"#user_*", "#user_", true},  // "*" may match nothing
      {"#user_*", "#users", false},
      {"#user_*", "#lobby", false},
      {"*", "#anything", true},
      {"*", "", true},
      {"#*-bot", "#team-bot", true},
      {"#*-bot", "#team-bot2", false},
      {"#a*b*c", "#axxbyyc", true},
      {"#a*b*c", "#axxbyy", false},
      {"#a*b", "#abab", true},     // a first "b" that is not the last one
      {"#**", "#x", true},
      {"", "", true},
      {"", "#x", false},
      {"#x", "", false},
      {"#a*a*a*a*a*b", "#" + std::string(200, 'a'), false},  // no exponential backtracking
  };
  for (const auto& c : cases) EXPECT_EQ(matchesPattern(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(ChannelScope, NamesWithoutHashGetOneAndNoPatternsMeanNoChannel) {
  struct Case {
    ChannelScope scope;
    std::string channel;
    bool allowed;
  } cases[] = {
      {ChannelScope(), "#anything", true},  // no channels named: every channel, as before
      {ChannelScope({"ops"}), "#ops", true},
      {ChannelScope({"#ops"}), "#ops", true},
      {ChannelScope({"ops"}), "ops", false},  // channels travel with their "#"
      {ChannelScope({"user_*"}), "#user_7", true},
      {ChannelScope({"ops", "#user_*"}), "#user_7", true},
      {ChannelScope({"ops", "#user_*"}), "#lobby", false},
      {ChannelScope(std::vector<std::string>{}), "#ops", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.scope.allows(c.channel), c.allowed) << c.channel;
  EXPECT_TRUE(ChannelScope().everyChannel());
  EXPECT_EQ(ChannelScope({"ops", "#x*"}).patterns(), (std::vector<std::string>{"#ops", "#x*"}));
}

}  // namespace
}  // namespace halyx
