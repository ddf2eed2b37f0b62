#include "platform/http/origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halyx {
namespace {

TEST(SameOrigin, TheHostAnOriginNamesAgainstTheRequestsHost) {
  struct Case {
    std::string origin, host;
    bool same;
  } cases[] = {
      {"", "a.example:8080", true},  // no Origin: not a browser's cross-site request
      {"http://a.example:8080", "a.example:8080", true},
      {"HTTPS://A.Example:8080", "a.example:8080", true},
      {"http://a.example:8080/page", "a.example:8080", true},
      {"http://a.example", "a.example:8080", false},
      {"http://a.example:8081", "a.example:8080", false},
      {"http://a.example:8080.evil.example", "a.example:8080", false},
      {"http://a.example:8080@evil.example", "a.example:8080", false},
      {"http://evil.example/a.example:8080", "a.example:8080", false},
      {"null", "a.example:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::sameOrigin(c.origin, c.host), c.same) << c.origin;
}

}  // namespace
}  // namespace halyx
