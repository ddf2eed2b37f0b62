#include "platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>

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

// A plain byte-by-byte escaper, written from the rules rather than from the writer: the usual
// escapes, < > & and U+2028/U+2029 as \u escapes, each byte of invalid UTF-8 as \ufffd.
std::string referenceQuoted(std::string_view s) {
  std::string out = "\"";
  auto isCont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo && static_cast<unsigned char>(s[i]) <= hi;
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF && isCont(i + 1)) len = 2;
    else if (c == 0xE0 && isCont(i + 1, 0xA0) && isCont(i + 2)) len = 3;
    else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && isCont(i + 1) && isCont(i + 2)) len = 3;
    else if (c == 0xED && isCont(i + 1, 0x80, 0x9F) && isCont(i + 2)) len = 3;
    else if (c == 0xF0 && isCont(i + 1, 0x90) && isCont(i + 2) && isCont(i + 3)) len = 4;
    else if (c >= 0xF1 && c <= 0xF3 && isCont(i + 1) && isCont(i + 2) && isCont(i + 3)) len = 4;
    else if (c == 0xF4 && isCont(i + 1, 0x80, 0x8F) && isCont(i + 2) && isCont(i + 3)) len = 4;
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out + "\"";
}

// The writer's fast paths (sixteen and eight bytes at a time, then single bytes) must agree with
// the reference wherever a special byte falls: every length from 0 to 64, each special at every
// offset.
TEST(JsonString, EscapingMatchesAPlainReferenceAtEveryLengthAndOffset) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\n", "\r", "\t", "\b",
                                  "\f", "<", ">", "&", "\x7f", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC3\xA9",
                                  "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xE2\x80", "\xC0\x80", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\x80"};
  int checked = 0;
  for (size_t length = 0; length <= 64; ++length) {
    for (const auto& special : specials) {
      for (size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, special);
        Writer w;
        w.string(text);
        ASSERT_EQ(w.take(), referenceQuoted(text)) << "length " << length << ", offset " << at;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 50000);
}

}  // namespace
}  // namespace halyx::json
