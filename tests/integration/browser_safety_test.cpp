// What keeps a browser safe on the real server: the headers each route carries, state-changing
// API requests refused when another site's page sends them, redirects that stay on this host,
// and the small HTTP forms a cache or a stale cookie depends on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>

#include "support/human_server.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using BrowserSafetyTest = HumanServerTest;

// Uploads one file first so that the download rows have a real target, then requests each row and
// compares its status and headers. The download rows send no cookie, and the chat page and session
// list rows send ann's.
TEST_F(BrowserSafetyTest, EachRouteCarriesItsSecurityHeaders) {
  // The text holds a script tag under a .txt name: a browser that guesses types from content could
  // take it for HTML, which is what nosniff on downloads prevents.
  HttpReply up = upload("a.txt", "plain text <script>alert(1)</script>");
  // An assertion rather than an expectation, because the next line reads the URL out of this reply
  // and every download row is built from it.
  ASSERT_EQ(envelope(up).at("code"), 200) << up.body;
  const std::string file(envelope(up).at("data").at("url").as_string());
  // Sent back unchanged as If-Modified-Since in the 304 row, so the answer does not depend on the
  // clock of the machine running the test.
  const std::string lastModified = get(file).header("last-modified");
  const std::string ann = "Cookie: t=" + annToken;

  // Rows fill this by position and the three flags are adjacent bools, so reordering them still
  // compiles but changes what every row asserts.
  struct Case {
    std::string name, target;
    std::vector<std::string> headers;
    int status;
    bool page;     // Content-Security-Policy and X-Frame-Options: DENY
    bool noStore;  // Cache-Control: no-store
    bool nosniff;  // X-Content-Type-Options: nosniff
  };
  for (const auto& c : std::vector<Case>{
           {"the chat page", "/", {ann}, 200, true, true, true},
           {"the chat page by name", "/index.html", {ann}, 200, true, true, true},
           {"the sign-in page", "/login.html", {}, 200, true, false, true},
           {"a script", "/js/parlora.js", {}, 200, false, false, false},
           {"a download", file, {}, 200, false, false, true},
           {"part of a download", file, {"Range: bytes=0-4"}, 206, false, false, true},
           {"a download not modified", file, {"If-Modified-Since: " + lastModified}, 304, false, false, true},
           {"a download that is not there", "/api/files/nothing.png", {}, 404, false, false, true},
           {"a download name that climbs", "/api/files/%2e%2e%2fx.png", {}, 400, false, false, true},
           {"the session list", "/api/sessions", {ann}, 200, false, false, true},
       }) {
    HttpReply r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.page) {
      // Each directive is looked for on its own, so their order in the header is free and further
      // directives do not fail the test.
      std::string policy = r.header("content-security-policy");
      for (const char* directive : {"default-src 'self'", "script-src 'self'", "style-src 'self'", "connect-src 'self'",
                                    "img-src 'self' data: https:", "frame-ancestors 'none'"})
        EXPECT_THAT(policy, HasSubstr(directive)) << c.name;
      // One substring covers both 'unsafe-inline' and 'unsafe-eval', in whichever directive they
      // might appear.
      EXPECT_THAT(policy, Not(HasSubstr("unsafe"))) << c.name;
      EXPECT_EQ(r.header("x-frame-options"), "DENY") << c.name;
    } else {
      EXPECT_FALSE(r.has("content-security-policy")) << c.name;
      EXPECT_FALSE(r.has("x-frame-options")) << c.name;
    }
    // Checked in both directions: a row with noStore false fails if the header is exactly
    // "no-store", while any other value, or no header, passes.
    EXPECT_EQ(r.header("cache-control") == "no-store", c.noStore) << c.name;
    // Checked in one direction only: the script row, with nosniff false, makes no claim about the
    // header.
    if (c.nosniff) {
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.name;
    }
  }
  // The sign-in page still signs out.
  EXPECT_EQ(get("/login.html", {ann}).header("set-cookie"), "t=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST_F(BrowserSafetyTest, StateChangingAPIRequestsFromAnotherSitesPageAreRefused) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string signInForm = "realm=halyx&login=ann&password=pw";
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;  // 403: refused before anything was read or done
  };
  // The escaped row spells "a" as %61, so the path decodes to /api/logout and must be refused like
  // the plain one. The two GET rows carry a foreign Origin and still get 200, since they change
  // nothing.
  for (const auto& c : std::vector<Case>{
           {"sign-in from another site", "POST", "/api/um/login", {form, "Origin: http://evil.example"}, signInForm, 403},
           {"sign-in from a look-alike host", "POST", "/api/um/login", {form, "Origin: http://" + self + ".evil.example"},
            signInForm, 403},
           {"sign-in from a sandboxed page", "POST", "/api/um/login", {form, "Origin: null"}, signInForm, 403},
           {"sign-in from this page", "POST", "/api/um/login", {form, "Origin: http://" + self}, signInForm, 200},
           {"sign-in from this page, another case", "POST", "/api/um/login", {form, "Origin: HTTP://" + self}, signInForm, 200},
           {"sign-in with no Origin", "POST", "/api/um/login", {form}, signInForm, 200},
           {"logout from another site", "POST", "/api/logout", {"Origin: http://evil.example"}, "", 403},
           {"logout, the path escaped", "POST", "/%61pi/logout", {"Origin: http://evil.example"}, "", 403},
           {"logout from this page", "POST", "/api/logout", {"Origin: http://" + self}, "", 302},
           {"an upload from another site", "POST", "/api/files/upload",
            {"Content-Type: multipart/form-data; boundary=B0und", "Origin: https://evil.example"},
            multipart("file", "a.txt", "x"), 403},
           {"a deletion from another site", "DELETE", "/api/sessions/s", {"Cookie: t=" + annToken, "Origin: http://evil.example"},
            "", 403},
           {"a read from another site", "GET", "/api/sessions", {"Cookie: t=" + annToken, "Origin: http://evil.example"}, "",
            200},
           {"a page from another site's link", "GET", "/login.html", {"Origin: http://evil.example"}, "", 200},
       }) {
    HttpReply r = fetch(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A refused sign-in must not hand out a session cookie, nor a refused logout clear one.
    if (c.status == 403) {
      EXPECT_FALSE(r.has("set-cookie")) << c.name;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // The table's only upload is a refused one, so a single stored file would mean the body was
  // handled before the Origin was judged.
  EXPECT_EQ(uploads(), 0u);
}

// Browsers read a backslash in an http URL as a slash, so a Location of "/\evil.com" would lead to
// another host just as "//evil.com" does. Cleaning "/\evil.com/." drops the dot element, and the
// backslash left over goes out as %5C. In the last row the query keeps its backslash, as only the
// path is cleaned and escaped.
TEST_F(BrowserSafetyTest, CleanPathRedirectsStayOnThisHost) {
  struct Case {
    std::string target;
    std::string location;
  };
  for (const auto& c : std::vector<Case>{{"/\\evil.com/.", "/%5Cevil.com"},
                                         {"/./\\evil.com", "/%5Cevil.com"},
                                         {"//\\evil.com/..//x", "/x"},
                                         {"/a/..//\\/evil.com", "/%5C/evil.com"},
                                         {"//evil.com/.", "/evil.com"},
                                         {"/css/./index.css?v=\\1", "/css/index.css?v=\\1"}}) {
    // The request is written out by hand so that the dots, doubled slashes and backslashes reach
    // the server exactly as listed.
    std::string raw = rawExchange(port, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    HttpReply r = parseReply(raw);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
  }
  // Where the escaped form leads is the same path, and no further redirect.
  EXPECT_EQ(get("/%5Cevil.com").status, 404);
}

TEST_F(BrowserSafetyTest, SmallFormsCachesAndCookiesRelyOn) {
  HttpReply up = upload("a.txt", "some bytes");
  const std::string file(envelope(up).at("data").at("url").as_string());
  // A 304 says nothing of a length (0 would tell a cache the file is empty).
  HttpReply notModified = get(file, {"If-Modified-Since: " + get(file).header("last-modified")});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_FALSE(notModified.has("content-length")) << notModified.header("content-length");

  // A proxied HEAD keeps the length the service gave.
  HttpReply spec = get("/api/um/login/spec?realm=halyx");
  HttpReply specHead = parseReply(rawExchange(
      port, "HEAD /api/um/login/spec?realm=halyx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(specHead.status, 200);
  // The length of a GET body for the same target is the reference, so the HEAD reply must announce
  // what a GET would deliver while carrying no body.
  EXPECT_EQ(specHead.header("content-length"), std::to_string(spec.body.size()));
  EXPECT_EQ(specHead.body, "");

  // A stale empty cookie beside the real one: the real one counts, on the API, the page and the
  // WebSocket upgrade.
  const std::string both = "Cookie: t=; t=" + annToken;
  // The empty t comes first, so a lookup that stops at the first matching name would treat ann as
  // signed out.
  EXPECT_EQ(envelope(get("/api/sessions", {both})).at("code"), 200);
  HttpReply page = get("/", {both});
  EXPECT_EQ(page.status, 200);
  // The quote after the name is left open, so any displayed name starting with "Ann" matches.
  EXPECT_THAT(page.body, HasSubstr("data-username=\"Ann"));
  std::string failure;
  auto ws = WsClient::connect(port, "/ws", {both}, &failure);
  ASSERT_TRUE(ws) << failure;
  auto hello = ws->receiveContaining("\"connected\"");
  ASSERT_TRUE(hello);
  // user_1 is ann's id, which shows that the upgrade took its identity from the second cookie.
  EXPECT_EQ(bj::parse(*hello).at("data").at("participant_id"), "user_1");
}

}  // namespace
}  // namespace halyx::testing
