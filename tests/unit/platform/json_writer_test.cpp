#include "platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace halyx::json {
namespace {

std::string escapedLiteral(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"中文 é 😀", "\"中文 é 😀\""},
      {"a\xff" "b", R"("a\ufffdb")"},                  // invalid byte
      {"\xc3", R"("\ufffd")"},                         // truncated sequence
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},     // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(escapedLiteral(c.in), c.want) << c.in;
}

TEST(JsonWriter, WritesNumbersAsClientsExpect) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {2.0, "2"},       {2.5, "2.5"},          {-3, "-3"},         {0, "0"},
      {-0.0, "-0"},     {1e20, "100000000000000000000"},           {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},               {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"}, {0.1, "0.1"},        {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"}, {-1.5e300, "-1.5e+300"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.number(c.in);
    EXPECT_EQ(w.take(), c.want) << c.in;
  }
}

TEST(JsonWriter, GenericObjectsComeOutSortedWithDoubles) {
  auto v = boost::json::parse(R"({"x":{"b":1,"a":2.50},"role":"user","content":"hi","B":[1e2,null,true],"é":0})");
  Writer w;
  w.value(v);
  EXPECT_EQ(w.take(), R"({"B":[100,null,true],"content":"hi","role":"user","x":{"a":2.5,"b":1},"é":0})");

  auto big = boost::json::parse(R"([12345678901234567890, -9223372036854775808, 0.30000000000000004])");
  Writer w2;
  w2.value(big);
  EXPECT_EQ(w2.take(), "[12345678901234567000,-9223372036854776000,0.30000000000000004]");
}

TEST(JsonWriter, Layouts) {
  auto build = [](Layout layout) {
    Writer w(layout);
    w.beginObject().member("a", "x").key("list").beginArray().integer(1).integer(2).endArray();
    w.key("empty").beginObject().endObject().key("none").beginArray().endArray().endObject();
    return w.take();
  };
  EXPECT_EQ(build(Layout::Compact), R"({"a":"x","list":[1,2],"empty":{},"none":[]})");
  EXPECT_EQ(build(Layout::Indent2), "{\n  \"a\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {},\n  \"none\": []\n}");
  EXPECT_EQ(build(Layout::Indent4Line),
            "{\n    \"a\": \"x\",\n    \"list\": [\n        1,\n        2\n    ],\n    \"empty\": {},\n    \"none\": []\n}\n");
}

}  // namespace
}  // namespace halyx::json
