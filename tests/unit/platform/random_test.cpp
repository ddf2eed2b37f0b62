#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace halyx {
namespace {

// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx in lower-case hex, V one of 8, 9, a, b.
bool isVersion4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(RandomTest, Uuid4IsVersion4AndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {  // several blocks of the per-thread random bytes
    std::string id = random::uuid4();
    ASSERT_TRUE(isVersion4(id)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace halyx
