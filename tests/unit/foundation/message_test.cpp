/*
 * Checks how chat messages are written to JSON and read back. Writing is compared as exact text,
 * because key order, escaping and the form of the content matter; reading is checked field by
 * field, and failures by their full message. Reading is stricter than writing: a part of unknown
 * type can be written but is refused when read.
 */
#include "foundation/llm/message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace halyx::llm {
namespace {

// Malformed JSON throws from the parser; only errors about the message itself come back in the
// Result.
Result<Message> read(std::string_view text) { return readMessage(boost::json::parse(text)); }

TEST(Message, WritesKeysInByteOrderWithContentForms) {
  Message image;
  image.role = "user";
  image.content = {{"image_url", "", {"http://x/a.png"}}};
  Message two = Message::text("user", "a");
  two.content.push_back(ContentPart::textPart("b"));
  Message full = Message::text("assistant", "<ok>", 5);
  full.model = "m1";
  full.reasoning = "why";
  full.toolCallID = "call_1";
  full.toolCalls = {{"c1", "function", {"lookup", R"({"q":1})"}}};
  Message other;
  other.role = "user";
  // A type with no known payload is written with its type alone.
  other.content = {{"audio", "", {}}};

  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {Message::text("user", "hello", 1700000000), R"({"content":"hello","role":"user","unix_secs":1700000000})"},
      {Message{}, R"({"content":"","role":"","unix_secs":0})"},
      {Message::text("user", ""), R"({"content":"","role":"user","unix_secs":0})"},
      {two, R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"role":"user","unix_secs":0})"},
      {image, R"({"content":[{"type":"image_url","image_url":{"url":"http://x/a.png"}}],"role":"user","unix_secs":0})"},
      {other, R"({"content":[{"type":"audio"}],"role":"user","unix_secs":0})"},
      {full,
       R"({"content":"\u003cok\u003e","model":"m1","reasoning_content":"why","role":"assistant","tool_call_id":"call_1",)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}}],"unix_secs":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeMessage(c.m), c.want);
}

TEST(Message, ReadsContentForms) {
  // The unknown key "extra" is ignored rather than refused.
  auto hi = read(R"({"role":"user","content":"hi","unix_secs":12,"extra":true})");
  ASSERT_TRUE(hi) << hi.error().message();
  EXPECT_EQ(hi->content, std::vector<ContentPart>{ContentPart::textPart("hi")});
  EXPECT_EQ(hi->unixSecs, 12);

  auto parts = read(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","text":"dropped","image_url":{"url":"u"}}]})");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->content.size(), 2u);
  EXPECT_EQ(parts->content[1].image.url, "u");
  // Only the field that belongs to the type of the part is kept.
  EXPECT_EQ(parts->content[1].text, "");

  auto nullContent = read(R"({"role":"system","content":null})");
  ASSERT_TRUE(nullContent);
  EXPECT_TRUE(nullContent->content.empty());

  // Content may be missing altogether, here beside tool calls.
  auto tools = read(R"({"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]})");
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->toolCalls[0].function.name, "f");
}

TEST(Message, ReadingFailures) {
  // A missing role is treated as an empty one, which is why the second message ends after the
  // colon.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"role":"bot","content":"x"})", "invalid role: bot"},
      {R"({"content":"x"})", "invalid role: "},
      {R"({"role":"user","content":5})", "cannot read content: expected a string, got number"},
      // A part of an unknown type fails the array form, so the string form's error is reported.
      {R"({"role":"user","content":[{"type":"audio"}]})", "cannot read content: expected a string, got array"},
      {R"({"role":"user","unix_secs":"soon"})", "cannot read unix_secs: expected an integer, got string"},
  };
  for (const auto& c : cases) {
    auto m = read(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().message(), c.want);
  }
  // Called directly, the part reader shows its own error, which the message reader hides behind
  // that of the string form.
  auto part = readContentPart(boost::json::parse(R"({"type":"video"})"));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "invalid part type: video");
}

TEST(Message, RoundTrips) {
  for (const auto& m : {Message::text("tool", "result", 3), Message::text("user", "")}) {
    // Uses the indented layout, so white space between tokens must make no difference on reading.
    auto back = read(encodeMessage(m, json::Layout::Indent2));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
}  // namespace halyx::llm
