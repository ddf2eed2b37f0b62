#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cluster/names.hpp"
#include "platform/nats_client.hpp"

namespace halyx::cluster {
namespace {

TEST(ChannelTokenTest, AnyChannelNameBecomesOneSubjectTokenAndComesBack) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  for (const std::string& name : std::vector<std::string>{"#room", "#a", "#ab", "#abc", "#user_1", "#with.dots.and spaces", "#>*", "#会话",
                                 std::string(128, '#'), everyByte}) {
    std::string token = channelToken(name);
    for (char c : token)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << name << " gave " << token;
    EXPECT_EQ(channelFromToken(token), name);
  }
}

TEST(ChannelTokenTest, WhatIsNotAToken) {
  for (const char* bad : {"I3Jvb20=", "I3J+b20", "I3J/b20", "I3Jvb", "I3J.b20"}) EXPECT_FALSE(channelFromToken(bad)) << bad;
}

TEST(PlainNameTest, NodeAndClusterNames) {
  EXPECT_TRUE(isPlainName("node-1_A"));
  for (const std::string& bad : std::vector<std::string>{"", "a.b", "a b", "a>", "a*", std::string(65, 'a')}) EXPECT_FALSE(isPlainName(bad)) << bad;
}

TEST(NatsUrlTest, CredentialsNeverShow) {
  EXPECT_EQ(nats::withoutCredentials("nats://127.0.0.1:4222"), "nats://127.0.0.1:4222");
  EXPECT_EQ(nats::withoutCredentials("nats://user:secret@10.0.0.1:4222"), "nats://***@10.0.0.1:4222");
  EXPECT_EQ(nats::withoutCredentials("tls://token@host"), "tls://***@host");
}

}  // namespace
}  // namespace halyx::cluster
