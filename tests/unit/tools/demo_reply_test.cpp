#include "example_agent/demo_reply.hpp"

#include <gtest/gtest.h>

#include "core/text_forms.hpp"

namespace halyx::agent {
namespace {

// The demo reply quotes the start of a long message with whole characters only.
TEST(DemoReply, QuotesLongChineseTextCutBetweenCharacters) {
  std::string said;
  for (int i = 0; i < 40; ++i) said += "茶";  // 120 bytes, three per character
  std::string reply;
  for (const auto& piece : demoReply(said)) reply += piece;
  // 26 characters (78 bytes) fit in the 80 bytes quoted; the 27th would not.
  std::string quoted;
  for (int i = 0; i < 26; ++i) quoted += "茶";
  EXPECT_TRUE(reply.starts_with("You said: *" + quoted + "…*\n")) << reply.substr(0, 120);
  for (size_t i = 0; i < reply.size();) {
    auto r = text::decodeRune(reply, i);
    ASSERT_GE(r.cp, 0) << "invalid UTF-8 at byte " << i;
    i += static_cast<size_t>(r.len);
  }
  // Short text is quoted whole.
  EXPECT_TRUE(demoReply("你好")[0].starts_with("You said: *你好*"));
}

}  // namespace
}  // namespace halyx::agent
