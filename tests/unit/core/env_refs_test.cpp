#include "core/env_refs.hpp"

#include <gtest/gtest.h>

#include <map>

namespace halyx {
namespace {

TEST(EnvRefs, ReplacesSetVariablesAndListsTheOthers) {
  const std::map<std::string, std::string> env{{"KEY", "s3cret"}, {"HOST", "10.0.0.1"}, {"EMPTY", ""}, {"REF", "${KEY}"}};
  EnvLookup lookup = [&](const std::string& name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct Case {
    std::string value, text;
    std::vector<std::string> missing;
  } cases[] = {
      {"plain", "plain", {}},
      {"${KEY}", "s3cret", {}},
      {"http://${HOST}:8080/v1", "http://10.0.0.1:8080/v1", {}},
      {"${HOST}-${KEY}", "10.0.0.1-s3cret", {}},
      {"${NOPE}", "${NOPE}", {"NOPE"}},         // unset: as written, and named
      {"${EMPTY}", "${EMPTY}", {"EMPTY"}},      // empty counts as unset
      {"${NOPE}${KEY}${EMPTY}", "${NOPE}s3cret${EMPTY}", {"NOPE", "EMPTY"}},
      {"${REF}", "${KEY}", {}},                 // a value is not scanned again
      {"${}x${KEY}", "${}xs3cret", {}},         // "${}" names nothing
      {"$${KEY}", "$s3cret", {}},
      {"${KEY", "${KEY", {}},                   // no closing brace: not a reference
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EnvExpansion e = expandEnvRefs(c.value, lookup);
    EXPECT_EQ(e.text, c.text) << c.value;
    EXPECT_EQ(e.missing, c.missing) << c.value;
  }
}

TEST(EnvRefs, ReadsTheProcessEnvironmentByDefault) {
  ::setenv("HALYX_ENV_REFS_TEST", "from-env", 1);
  ::unsetenv("HALYX_ENV_REFS_UNSET");
  EXPECT_EQ(expandEnvRefs("a ${HALYX_ENV_REFS_TEST} b").text, "a from-env b");
  EXPECT_EQ(expandEnvRefs("${HALYX_ENV_REFS_UNSET}").missing, std::vector<std::string>{"HALYX_ENV_REFS_UNSET"});
}

}  // namespace
}  // namespace halyx
