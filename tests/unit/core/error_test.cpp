#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/format.hpp"

namespace halyx {
namespace {

TEST(Error, WrapKeepsTheCause) {
  Error cause = Error::fromErrno("open", "/x", EACCES);
  Error e = errorf("failed to init database: %w", cause);
  EXPECT_EQ(e.message(), "failed to init database: open /x: Permission denied");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "open /x: Permission denied");
  EXPECT_TRUE(e.isPermission());
  EXPECT_EQ(Error::wrap("failed to save to file", Error("disk full")).message(), "failed to save to file: disk full");
}

TEST(Format, Verbs) {
  EXPECT_EQ(sprintf("request Origin %q is not authorized for Host %q", "http://evil", "a\"b"),
            R"(request Origin "http://evil" is not authorized for Host "a\"b")");
  EXPECT_EQ(sprintf("%d%% of %s, %v", 50, std::string("x"), 2.5), "50% of x, 2.5");
  EXPECT_EQ(sprintf("missing %s"), "missing %!s(MISSING)");
  EXPECT_EQ(sprintf("%v", std::optional<Error>()), "<nil>");
  EXPECT_EQ(sprintf("%x", 255), "ff");
  // Explicit indexes, as translated messages reorder their arguments.
  EXPECT_EQ(sprintf("argument '%[1]s' is not valid (%[2]v)", "t", "bad"), "argument 't' is not valid (bad)");
  EXPECT_EQ(sprintf("%[2]s-%[1]s", "a", "b"), "b-a");
  EXPECT_EQ(sprintf("%[2]s %s", "a", "b"), "b %!s(MISSING)");
  EXPECT_EQ(sprintf("%[3]s", "a"), "%!(BADINDEX)");
}

}  // namespace
}  // namespace halyx
