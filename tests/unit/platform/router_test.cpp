#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include "core/path_clean.hpp"

namespace halyx::http {
namespace {

TEST(PathClean, CleansLikeTheUsualMultiplexers) {
  struct Case {
    std::string in, file, url;
  } cases[] = {
      {"/a//b/./c/..", "/a/b", "/a/b"},
      {"/a/b/", "/a/b", "/a/b/"},
      {"/../x", "/x", "/x"},
      {"/a/../../", "/", "/"},
      {"", ".", "/"},
      {"a/../..", "..", "/"},
      {"x/./y//", "x/y", "/x/y/"},
      {"/%2e%2e/etc", "/%2e%2e/etc", "/%2e%2e/etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.file) << c.in;
    EXPECT_EQ(cleanURLPath(c.in), c.url) << c.in;
  }
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/", "/health", "POST /api/logout", "/api/um/", "/ws", "/api/files/", "/api/files/upload",
                          "GET /api/sessions", "/api/sessions/{session_id}", "/api/history/{channel}/{session_id}",
                          "/static/{rest...}"})
      ASSERT_TRUE(router.handle(p, [](HttpContext&) -> boost::asio::awaitable<void> { co_return; }).has_value()) << p;
  }
  Router router;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    std::string method, target, pattern;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"GET", "/health", "/health", {}},
      {"PUT", "/health", "/health", {}},
      {"GET", "/", "/", {}},
      {"GET", "/index.html", "/", {}},
      {"GET", "/css/app.css?v=1", "/", {}},
      {"POST", "/api/logout", "POST /api/logout", {}},
      {"GET", "/api/um/login/spec", "/api/um/", {}},
      {"GET", "/api/files/upload", "/api/files/upload", {}},
      {"GET", "/api/files/a/b.txt", "/api/files/", {}},
      {"HEAD", "/api/sessions", "GET /api/sessions", {}},
      {"DELETE", "/api/sessions/s%201", "/api/sessions/{session_id}", {{"session_id", "s 1"}}},
      {"GET", "/api/history/%23general/s1", "/api/history/{channel}/{session_id}", {{"channel", "#general"}, {"session_id", "s1"}}},
      {"GET", "/static/a/b/", "/static/{rest...}", {{"rest", "a/b/"}}},
      {"GET", "/api/sessions/a/b", "/", {}},
  };
  for (const auto& c : cases) {
    RouteMatch m = router.match(c.method, c.target);
    EXPECT_EQ(m.kind, RouteMatch::Kind::Handler) << c.target;
    EXPECT_EQ(m.pattern, c.pattern) << c.method << " " << c.target;
    EXPECT_EQ(m.params, c.params) << c.target;
  }
}

TEST_F(RouterTest, RedirectsAndRefusals) {
  struct Case {
    std::string method, target;
    RouteMatch::Kind kind;
    std::string detail;  // the Location or the Allow header
  } cases[] = {
      {"GET", "/api/files", RouteMatch::Kind::Redirect, "/api/files/"},
      {"GET", "/api/um?x=1", RouteMatch::Kind::Redirect, "/api/um/?x=1"},
      {"GET", "//health", RouteMatch::Kind::Redirect, "/health"},
      {"GET", "/api/./files/../health?q", RouteMatch::Kind::Redirect, "/api/health?q"},
      {"GET", "/api/files/../../etc/passwd", RouteMatch::Kind::Redirect, "/etc/passwd"},
      // Browsers read "/\\x" and "//x" as another host: a location never starts so.
      {"GET", "/\\evil.com/.", RouteMatch::Kind::Redirect, "/%5Cevil.com"},
      {"GET", "/.//\\evil.com/a\\b/.", RouteMatch::Kind::Redirect, "/%5Cevil.com/a%5Cb"},
      {"GET", "/api/logout", RouteMatch::Kind::Handler, ""},  // falls to "/" for GET
      {"POST", "/api/sessions", RouteMatch::Kind::Handler, ""},
  };
  for (const auto& c : cases) {
    RouteMatch m = router.match(c.method, c.target);
    EXPECT_EQ(m.kind, c.kind) << c.target;
    if (c.kind == RouteMatch::Kind::Redirect) {
      EXPECT_EQ(m.location, c.detail) << c.target;
    }
  }
  // "/" catches POST /api/sessions; without it, the method is refused.
  Router only;
  ASSERT_TRUE(only.handle("GET /api/sessions", [](HttpContext&) -> boost::asio::awaitable<void> { co_return; }));
  RouteMatch m = only.match("POST", "/api/sessions");
  EXPECT_EQ(m.kind, RouteMatch::Kind::MethodNotAllowed);
  EXPECT_EQ(m.allow, "GET, HEAD");
  EXPECT_EQ(only.match("GET", "/nothing").kind, RouteMatch::Kind::NotFound);
}

TEST(Router, RejectsMalformedPatterns) {
  Router r;
  auto h = [](HttpContext&) -> boost::asio::awaitable<void> { co_return; };
  EXPECT_FALSE(r.handle("health", h));
  EXPECT_FALSE(r.handle("/a/{}", h));
  EXPECT_FALSE(r.handle("/a/{rest...}/b", h));
  EXPECT_TRUE(r.handle("/a", h));
  EXPECT_FALSE(r.handle("/a", h));
}

}  // namespace
}  // namespace halyx::http
