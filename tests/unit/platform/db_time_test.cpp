/*
 * Checks that parse() turns several timestamp layouts into one UTC time, and that storeForm()
 * writes a time in the local zone in a form parse() reads back. The second test switches the
 * process-wide TZ variable, and calls tzset() after each change so that the new zone takes effect.
 */
#include "platform/db_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halyx::dbtime {
namespace {

using namespace std::chrono;

TEST(DbTime, ReadsEveryStoredForm) {
  const text::SysTime base = sys_days{2025y / March / 14} + 1h + 30min + 12s;  // 01:30:12 UTC
  struct Case {
    std::string in;
    text::SysTime want;
  } cases[] = {
      {"2025-03-14 09:30:12.045 +0800 CST", base + 45ms},
      {"2025-03-14 09:30:12.045 +0800 CST m=+0.012345678", base + 45ms},
      {"2025-03-14 01:30:12 +0000 UTC", base},
      {"2025-03-14 01:30:12", base},
      {"2025-03-14T01:30:12Z", base},
      {"2025-03-14T09:30:12.123456789+08:00", base + 123456789ns},
      {"2025-03-14 03:30:12-02:00", base + 4h},
      {"2025-03-14 01:30", base - 12s},
      {"2025-03-14T01:30Z", base - 12s},
      {"2025-03-14", sys_days{2025y / March / 14}},
      {"  2025-03-14 01:30:12  ", base},
  };
  // Text without an offset is read as UTC, and missing seconds count as zero. An offset is
  // subtracted: 03:30:12-02:00 is 05:30:12 UTC, four hours after base.
  for (const auto& c : cases) {
    auto t = parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
  }
  // Years the clock cannot hold (nanoseconds in 64 bits: 1677 to 2262) are refused, not wrapped.
  for (const char* bad : {"", "yesterday", "2025-13-01", "2025-03-14 25:00:00", "2025/03/14", "2025-03-14 01:30:12 +08",
                          "1576-12-15T02:16:14Z", "2263-01-01T00:00:00Z", "9999-12-31 23:59:59"}) {
    auto t = parse(bad);
    EXPECT_FALSE(t) << bad;
  }
}

TEST(DbTime, StoreFormRoundTrips) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  text::SysTime t = sys_days{2025y / March / 14} + 1h + 30min + 12s + 45ms;
  EXPECT_EQ(storeForm(t), "2025-03-14 09:30:12.045 +0800 CST");
  EXPECT_EQ(storeForm(t - 45ms), "2025-03-14 09:30:12 +0800 CST");
  // The fraction here is .045000007, so the round trip fails if storeForm() drops digits after the
  // milliseconds.
  EXPECT_EQ(*parse(storeForm(t + 7ns)), t + 7ns);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(storeForm(t), "2025-03-14 01:30:12.045 +0000 UTC");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace halyx::dbtime
