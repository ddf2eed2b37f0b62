/*
 * Checks that deliveries joined by appendToPack come back from unpack in order, with text and
 * audience intact, and that a damaged pack still yields the deliveries before the damage while
 * unpack returns false. Expected and received deliveries are both turned into plain strings, so
 * whole lists can be compared at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/delivery_pack.hpp"

namespace halyx::cluster {
namespace {

// Fields left at their defaults add nothing: "first" for session "s" becomes "first session:s".
std::string shown(std::string_view text, const Audience& a) {
  std::string s(text);
  for (const auto& id : a.to) s += " to:" + id;
  if (a.agentsOnly) s += " agents";
  if (a.hubOnly) s += " hub";
  if (!a.session.empty()) s += " session:" + a.session;
  return s;
}

// Keeps what was delivered before a failure; unpack's own result goes to whole if the caller
// passes it.
std::vector<std::string> unpacked(std::string_view pack, bool* whole = nullptr) {
  std::vector<std::string> got;
  bool read = unpack(pack, [&](std::string_view text, Audience a) { got.push_back(shown(text, a)); });
  if (whole) *whole = read;
  return got;
}

TEST(DeliveryPackTest, EveryDeliveryComesBackWithItsAudienceInOrder) {
  struct Case {
    std::string text;
    Audience audience;
  };
  // The texts would upset a format that relied on separators: newlines, digits, nothing at all,
  // NUL bytes. The last one gives its length, 8, because the string would otherwise end at its
  // first NUL.
  const std::vector<Case> cases = {
      {R"({"type":"message","content":"piece 0"})", {.session = "s1"}},
      {"", {}},
      {"with\nnewlines 1 2 3\n", {.to = {"agent-1", "human \"2\""}}},
      {std::string(70'000, 'x'), {.agentsOnly = true, .session = "s2"}},
      {"ended", {.session = "s3", .hubOnly = true}},
      {std::string("\0binary\0", 8), {.to = {"a"}, .agentsOnly = true, .session = "s 4"}},
  };
  std::string pack;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    appendToPack(pack, c.text, c.audience);
    expected.push_back(shown(c.text, c.audience));
  }
  bool whole = false;
  EXPECT_EQ(unpacked(pack, &whole), expected);
  EXPECT_TRUE(whole);
}

TEST(DeliveryPackTest, ABrokenPackGivesWhatComesBeforeTheBreakAndSaysSo) {
  std::string pack;
  appendToPack(pack, "first", {.session = "s"});
  // Marks where the first delivery ends, so each broken pack below keeps it complete and damages
  // only what follows.
  const size_t good = pack.size();
  appendToPack(pack, "second", {.to = {"x"}});
  // The last header holds the largest 64-bit number, which would wrap around if it were added to a
  // position.
  for (const std::string& broken : {pack.substr(0, pack.size() - 1), pack.substr(0, good + 3),
                                    pack.substr(0, good) + "0 99 0 1\nab", pack.substr(0, good) + "x 0 0 1\na",
                                    pack.substr(0, good) + "0 0 0 18446744073709551615\na"}) {
    // Starts as true, so the false expected below has to come from unpack.
    bool whole = true;
    EXPECT_EQ(unpacked(broken, &whole), std::vector<std::string>{"first session:s"}) << broken;
    EXPECT_FALSE(whole) << broken;
  }
}

}  // namespace
}  // namespace halyx::cluster
