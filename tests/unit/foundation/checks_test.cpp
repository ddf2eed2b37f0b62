/*
 * Runs the check helpers and compares the text of what they raise, return or print. Failure cases
 * sit in tables of deferred calls, and one helper turns the outcome of a call into a string, so
 * success and failure compare alike. The later tests capture standard error, because an error left
 * over after a handler ran is printed there rather than returned.
 */
#include "foundation/checks/checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halyx::checks {
namespace {

std::string raisedBy(const std::function<void()>& body) {
  auto err = recover(body);
  return err ? err->message() : "<none>";
}

TEST(Assert, PassesOrRaises) {
  std::optional<Error> none;
  Error boom("boom");
  Result<int> ok = 3;
  Result<int> bad = fail("bad result");
  // The bodies are lambdas so that nothing raises while the table is built; they capture the
  // locals above by reference.
  struct Case {
    std::function<void()> body;
    std::string want;
  } cases[] = {
      {[] { Assert(true); }, "<none>"},
      {[&] { Assert(none); }, "<none>"},
      {[&] { Assert(static_cast<const Error*>(nullptr)); }, "<none>"},
      {[&] { Assert(ok); }, "<none>"},
      {[] { Assert(false); }, "assertion failed"},
      {[] { Assert(false, "bad %d", 7); }, "bad 7"},
      {[&] { Assert(std::optional<Error>(boom), ""); }, "boom"},
      {[&] { Assert(std::optional<Error>(boom), "wrapped %s", "x"); }, "wrapped x"},
      {[&] { Assert(bad); }, "bad result"},
      {[] { Assert(42); }, "plok:assert(): expect <error> or <bool>, got <int>"},
  };
  for (const auto& c : cases) EXPECT_EQ(raisedBy(c.body), c.want);
}

TEST(Ensure, ReturnsValuesWithoutTheStatus) {
  std::optional<Error> none;
  // The trailing empty error is the status and is dropped, so three arguments leave two values for
  // Scan.
  Vals v = Ensure(7, std::string("seven"), none);
  int n = 0;
  std::string s;
  v.Scan(&n, &s);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(s, "seven");

  // Scan converts between number types, here int 3 to 3.0, while a string target for a number is a
  // type mismatch.
  double widened = 0;
  Ensure(3, true).Scan(&widened);
  EXPECT_EQ(widened, 3.0);
  EXPECT_EQ(Ensure(Result<int>(5)), 5);

  struct Case {
    std::function<void()> body;
    std::string want;
  } cases[] = {
      {[] { Ensure(); }, "plok:ensure(): missing values"},
      {[] { Ensure(1, false); }, "ensure not ok"},
      {[] { Ensure(1, std::optional<Error>(Error("gone"))); }, "gone"},
      {[] { Ensure(1, 2); }, "plok:ensure(): last value must be of type bool or error"},
      {[] { Ensure(Result<int>(fail("no value"))); }, "no value"},
      {[] { int a, b; Ensure(1, true).Scan(&a, &b); }, "plok:vals.scan(): number of arguments mismatch"},
      {[] { int a = 0; Ensure(1, true).Scan(a); }, "plok:vals.scan(): argument must be pointer"},
      {[] { std::string s; Ensure(1, true).Scan(&s); }, "plok:vals.scan(): argument type mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(raisedBy(c.body), c.want);
}

TEST(Catch, TurnsRaisedFailuresIntoErrorsAndWritesThem) {
  ::testing::internal::CaptureStderr();
  std::optional<Error> result;
  Catch(&result, [] { throw std::string("raised text"); });
  std::optional<Error> percent;
  Catch(&percent, [] { raise(Error("100% done %s")); });
  // An error already in the slot survives a body that raises nothing, and it is not printed
  // either.
  std::optional<Error> untouched = Error("earlier");
  Catch(&untouched, [] {});
  std::optional<Error> seen = Error("x");
  // This handler returns no error, so it adds no line to the captured output.
  Catch([&](std::optional<Error> e) { seen = e; return std::optional<Error>(); }, [] {});
  // An int is neither an error nor a string, so its value is lost and a fixed text is printed.
  Catch([] { throw 42; });
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "raised text");
  EXPECT_EQ(percent->message(), "100% done %s");
  EXPECT_EQ(untouched->message(), "earlier");
  EXPECT_FALSE(seen);  // the handler is called also when nothing was raised
  EXPECT_EQ(err, "raised text\n100% done %s\nunknown failure\n");
}

TEST(Catch, HandlerAnswerReplacesTheError) {
  ::testing::internal::CaptureStderr();
  Catch([](std::optional<Error> e) { return std::optional<Error>(Error("handled: " + e->message())); },
        [] { Assert(false, "inner"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "handled: inner\n");
}

TEST(ChecksLog, AddsALineFeedWhenMissing) {
  ::testing::internal::CaptureStderr();
  Log("value %d", 3);
  Log("done\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "value 3\ndone\n");
}

}  // namespace
}  // namespace halyx::checks
