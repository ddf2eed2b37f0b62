/*
 * Pins the exact text that the number, duration, time stamp, UTF-8 and quoting helpers produce,
 * mostly through tables of inputs and expected strings. The time stamp cases depend on the
 * process-wide TZ variable, so they run on a fixture that sets the zone and clears it again
 * afterwards.
 */
#include "core/text_forms.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace halyx::text {
namespace {

using namespace std::chrono;

TEST(TextForms, LogFloats) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {1e6, "1e+06"}, {2.5e-5, "2.5e-05"}, {123456, "123456"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.5, "0.5"}, {3.0, "3"}, {-2.25, "-2.25"}, {1e100, "1e+100"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(logFloat(c.in), c.want) << c.in;
}

TEST(TextForms, Durations) {
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {0s, "0s"},         {60s, "1m0s"},     {90s, "1m30s"},       {3600s, "1h0m0s"},
      {1500ms, "1.5s"},   {100ms, "100ms"},  {1500us, "1.5ms"},    {42ns, "42ns"},
      {-2s, "-2s"},       {hours(26) + 3s, "26h0m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(c.in), c.want);
}

class ZoneTest : public ::testing::Test {
 protected:
  // Setting the variable alone need not reach the C library's cached zone data; tzset() makes it
  // read TZ again, so one test can switch zones midway.
  void useZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(ZoneTest, TimeStampsInLocalAndUTC) {
  // 2025-03-14 01:30:12.045 UTC
  SysTime t = sys_days{2025y / March / 14} + 1h + 30min + 12s + 45ms;
  useZone("Asia/Shanghai");
  EXPECT_EQ(logStamp(t), "20250314_093012.045+0800");
  EXPECT_EQ(rfc3339(t), "2025-03-14T09:30:12.045+08:00");
  EXPECT_EQ(compactStamp(t), "20250314_093012");
  useZone("UTC");
  EXPECT_EQ(logStamp(t), "20250314_013012.045Z");
  // Taking off the 45 ms leaves a whole second, so no fraction is printed; adding 123456 ns
  // instead needs all nine digits, .045123456.
  EXPECT_EQ(rfc3339(t - 45ms), "2025-03-14T01:30:12Z");
  EXPECT_EQ(rfc3339(t + 123456ns), "2025-03-14T01:30:12.045123456Z");
  EXPECT_EQ(httpDate(t), "Fri, 14 Mar 2025 01:30:12 GMT");
  useZone("America/St_Johns");  // a half-hour offset (daylight time)
  // 01:30 UTC less 2:30 is 23:00 on the day before, so the date must change along with the hour.
  EXPECT_EQ(rfc3339(t), "2025-03-13T23:00:12.045-02:30");
}

TEST(TextForms, Utf8PrefixKeepsWholeCharacters) {
  struct Case {
    std::string_view in;
    size_t maxBytes;
    std::string_view expected;
  };
  // The last literal is split before "c" because c is a hex digit and would otherwise be read as
  // part of the \x80 escape.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"你好", 6, "你好"},
      {"你好", 5, "你"},  // inside the second character
      {"你好", 4, "你"},
      {"你好", 3, "你"},
      {"你好", 2, ""},
      {"a😀b", 4, "a"},  // a four-byte character cut after its third byte
      {"a😀b", 5, "a😀"},
      {"ab\x80\x80\x80\x80" "c", 3, "ab\x80"},  // stray continuation bytes are cut as bytes
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Prefix(c.in, c.maxBytes), c.expected) << c.in << " at " << c.maxBytes;
}

TEST(TextForms, Quote) {
  EXPECT_EQ(quote("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
  EXPECT_EQ(quote("中文"), "\"中文\"");
  EXPECT_EQ(quote(std::string("\x01\xff", 2)), R"("\x01\xff")");
  EXPECT_EQ(quote("\u200b"), R"("\u200b")");
}

}  // namespace
}  // namespace halyx::text
