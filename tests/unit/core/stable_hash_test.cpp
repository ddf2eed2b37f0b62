#include "core/stable_hash.hpp"

#include <gtest/gtest.h>

namespace halyx {
namespace {

// Processes of different builds must agree on these values: FNV-1a's published ones.
TEST(StableHash, IsFnv1a) {
  EXPECT_EQ(stableHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(stableHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(stableHash("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(stableHash("bar", stableHash("foo")), stableHash("foobar"));
}

}  // namespace
}  // namespace halyx
