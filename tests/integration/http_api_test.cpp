// The HTTP API of the real server with the dev user service: signing in through the proxy, the
// web files, the session and history API, and file upload and download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "support/human_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using HttpApiTest = HumanServerTest;

// The steps feed each other: the token read from the accepted sign-in is replayed as cookie t by
// the later page and logout requests, so the order matters.
TEST_F(HttpApiTest, SignInThroughTheProxySetsTheCookieAndTheChatPageGreetsTheUser) {
  // The sign-in page asks for the methods, then posts the form; the service's replies pass through.
  HttpReply spec = get("/api/um/login/spec?realm=halyx");
  EXPECT_EQ(spec.status, 200);
  EXPECT_THAT(spec.body, HasSubstr(R"("auths":[)"));
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  HttpReply refused = fetch(port, "POST", "/api/um/login", form, "realm=halyx&login=ann&password=nope");
  // The refusal is read from the code inside the JSON envelope. No cookie may come with it, or a
  // failed sign-in would replace the one the browser holds.
  EXPECT_EQ(envelope(refused).at("code"), 401);
  EXPECT_FALSE(refused.has("set-cookie"));
  HttpReply signedIn = fetch(port, "POST", "/api/um/login", form, "realm=halyx&login=ann&password=pw");
  ASSERT_EQ(signedIn.status, 200);
  std::string token(envelope(signedIn).at("data").at("token").as_string());
  // The same token travels in the body and in the cookie. 259200 seconds are three days, and
  // HttpOnly keeps page scripts from reading it.
  EXPECT_EQ(signedIn.header("set-cookie"), "t=" + token + "; Path=/; Max-Age=259200; HttpOnly; SameSite=Lax");

  // The chat page with the cookie names the user, HTML-escaped; without one it sends the browser
  // to sign in and deletes the cookie.
  HttpReply page = get("/", {"Cookie: t=" + token});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The name behind this is Ann "<b>" & co. Each quote must become &#34;, or the first one would
  // end the attribute.
  EXPECT_THAT(page.body, HasSubstr(R"(data-username="Ann &#34;&lt;b&gt;&#34; &amp; co")"));
  // Two ways of not being signed in, no cookie at all and a cookie with a made-up token, must give
  // the same redirect.
  for (const auto& headers : {std::vector<std::string>{}, std::vector<std::string>{"Cookie: t=" + std::string(64, 'f')}}) {
    HttpReply away = get("/index.html", headers);
    EXPECT_EQ(away.status, 302);
    EXPECT_EQ(away.header("location"), "/login.html");
    // Max-Age=0 makes the browser drop the cookie. Name and path must match those it was set with,
    // or the browser would treat it as a different cookie.
    EXPECT_EQ(away.header("set-cookie"), "t=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
  HttpReply login = get("/login.html", {"Cookie: t=" + token});
  // The token was accepted by the chat page just before, so the sign-in page clears the cookie
  // even while its token still works.
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.header("set-cookie"), "t=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  HttpReply logout = fetch(port, "POST", "/api/logout", {"Cookie: t=" + token});
  EXPECT_EQ(logout.status, 302);
  EXPECT_EQ(logout.header("location"), "/login.html");
  EXPECT_EQ(logout.header("set-cookie"), "t=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST_F(HttpApiTest, WebFilesHaveTheirContentTypes) {
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // %2e%2e decodes to "..", so that row would lead to /login.html, a page that exists, and still
  // has to be a 404. %zz is no valid escape. README.md shows the type given to an extension
  // without one of its own.
  for (const auto& c : std::vector<Case>{{"/css/index.css", 200, "text/css; charset=utf-8"},
                                         {"/js/login.js", 200, "application/javascript; charset=utf-8"},
                                         {"/favicon.svg", 200, "image/svg+xml"},
                                         {"/images/logo.png", 200, "image/png"},
                                         {"/README.md", 200, "application/octet-stream"},
                                         {"/nothing.css", 404, "text/plain; charset=utf-8"},
                                         {"/css/%2e%2e/login.html", 404, "text/plain; charset=utf-8"},
                                         {"/%zz", 404, "text/plain; charset=utf-8"}}) {
    HttpReply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    if (c.status == 404) EXPECT_EQ(r.body, "not found\n") << c.target;
  }
  EXPECT_EQ(fetch(port, "PUT", "/").status, 405);
}

// One session serves the whole test. Reading comes first, then Bob's refused delete, then Ann's
// real one, because nothing is left to read after that.
TEST_F(HttpApiTest, SessionsAreListedReadAndDeletedOnlyByTheirOwner) {
  std::string session = openSession(annToken, "#user_1", "hello");
  ASSERT_FALSE(session.empty());
  const std::string ann = "Cookie: t=" + annToken, bob = "Cookie: t=" + bobToken;

  HttpReply list = get("/api/sessions", {ann});
  ASSERT_EQ(envelope(list).at("code"), 200) << list.body;
  // Kept in a named value because sessions and s refer into it and are used until the end of this
  // block of checks.
  bj::value listed = envelope(list);
  const auto& sessions = listed.at("data").as_array();
  // This has to stop the test on a mismatch: indexing an empty array on the next line would be
  // undefined.
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0].as_object();
  EXPECT_EQ(s.at("session_id"), session.c_str());
  EXPECT_EQ(s.at("channel_id"), "#user_1");
  EXPECT_EQ(s.at("channel_name"), "#user_1");
  // Two messages: Ann's "hello" and the assistant's "reply to hello", both seen in the agent's
  // history below.
  EXPECT_EQ(s.at("message_count"), 2);
  EXPECT_EQ(s.at("title"), "hello");
  EXPECT_THAT(std::string(s.at("created_at").as_string()), ::testing::EndsWith("Z"));
  // Compared as raw text because parsing drops the layout. Twelve spaces are three nesting levels
  // of four: envelope, data array, session object.
  EXPECT_THAT(list.body, HasSubstr("\"channel_id\": \"#user_1\",\n            \"channel_name\""));  // sorted keys
  EXPECT_EQ(envelope(get("/api/sessions?t=" + annToken)).at("mesg"), "unauthorized");  // the cookie only
  EXPECT_EQ(envelope(get("/api/sessions", {"Cookie: t=nope"})).at("mesg"), "invalid token");

  // The history holds every user-visible message, whatever the limit.
  HttpReply history = get("/api/sessions/" + session + "?limit=1", {ann});
  ASSERT_EQ(envelope(history).at("code"), 200) << history.body;
  bj::value historyDoc = envelope(history);
  const auto& data = historyDoc.at("data");
  ASSERT_EQ(data.at("messages").as_array().size(), 2u);
  EXPECT_EQ(data.at("messages").at(1).at("role"), "assistant");
  EXPECT_EQ(data.at("session").at("id"), session.c_str());
  EXPECT_EQ(data.at("session").at("created_by"), "user_1");
  EXPECT_EQ(data.at("session").at("is_compressed"), false);
  HttpReply other = get("/api/sessions/" + session, {bob});
  EXPECT_EQ(envelope(other).at("code"), 403);
  EXPECT_EQ(envelope(other).at("mesg"), "you don't have access to this session");
  // Here the HTTP status itself is 400, while Bob's refusal above is read from the envelope's
  // code.
  EXPECT_EQ(get("/api/sessions/" + session).status, 400);  // no token at all: the parameter is missing

  // Agents read the LLM-ready history; the channel comes escaped once more.
  HttpReply agent = get("/api/history/%2523user_1/" + session + "?api_key=agent-key");
  // The channel is decoded twice: %2523user_1 becomes %23user_1 and then #user_1, the name
  // expected in the reply.
  ASSERT_EQ(envelope(agent).at("code"), 200) << agent.body;
  EXPECT_EQ(envelope(agent).at("data"),
            bj::parse(R"({"channel":"#user_1","is_compressed":false,"messages":[{"content":"hello","role":"user"},)"
                      R"({"content":"reply to hello","role":"assistant"}],"session_id":")" + session + "\"}"));
  HttpReply fresh = get("/api/history/%23user_1/no-such-session?api_key=agent-key");
  // A session id that was never used yields an empty message list, not an error, so an agent can
  // ask before the first message exists.
  EXPECT_EQ(envelope(fresh).at("data").at("messages"), bj::array());
  // Ann's token works as a cookie but is no api_key: this route must turn it down even for her own
  // session.
  HttpReply human = get("/api/history/%23user_1/" + session + "?api_key=" + annToken);
  EXPECT_EQ(envelope(human).at("code"), 401);
  EXPECT_EQ(envelope(human).at("mesg"), "invalid api_key");
  // The first decoding turns %25zz into %zz, which the second cannot decode. Comparing the whole
  // body also fixes the indentation and the final newline.
  EXPECT_EQ(get("/api/history/%25zz/" + session + "?api_key=agent-key").body,
            "{\n    \"code\": 400,\n    \"mesg\": \"invalid channel parameter\"\n}\n");
  // A channel that is not one path component reaches no file.
  EXPECT_EQ(envelope(get("/api/history/%252e%252e%252fx/y?api_key=agent-key")).at("data").at("messages"), bj::array());

  // Only the creator deletes; the session file goes with it.
  fs::path file = dir.path() / "data/messages/#user_1" / (session + ".json");
  // Bob tries while the file still exists, so the check after it shows that a refused delete
  // leaves the file in place.
  HttpReply refused = fetch(port, "DELETE", "/api/sessions/" + session, {bob});
  EXPECT_EQ(envelope(refused).at("code"), 403);
  EXPECT_EQ(envelope(refused).at("mesg"), "only the session creator can delete this session");
  EXPECT_TRUE(fs::exists(file));
  HttpReply deleted = fetch(port, "DELETE", "/api/sessions/" + session, {ann});
  EXPECT_EQ(deleted.body, "{\n    \"code\": 200\n}\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(envelope(fetch(port, "DELETE", "/api/sessions/" + session, {ann})).at("code"), 404);
  EXPECT_THAT(hub->err(), HasSubstr("[INFO] Session deleted successfully: " + session + " by user: user_1"));
}

TEST_F(HttpApiTest, SessionsAreRenamedOnlyByTheirOwnerWithATitleThatFits) {
  std::string session = openSession(annToken, "#user_1", "hello");
  ASSERT_FALSE(session.empty());
  const std::string ann = "Cookie: t=" + annToken, bob = "Cookie: t=" + bobToken;
  // Sends the rename with the given cookie header and returns the parsed answer. Parsing with an
  // error code makes a reply that is not JSON fail with its status and text instead of throwing
  // right here.
  auto rename = [&](const std::string& who, const std::string& id, const std::string& body) {
    HttpReply r = fetch(port, "PATCH", "/api/sessions/" + id, {who, "Content-Type: application/json"}, body);
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.status << " " << r.body;
    return v;
  };
  // The limit counts characters, not bytes: 200 three-byte characters must pass although they take
  // 600 bytes, while 201 plain letters must not.
  std::string longest, tooLong(201, 'x');
  for (int i = 0; i < 200; ++i) longest += "茶";  // 200 characters, 600 bytes
  struct Refused {
    std::string body;
    const char* message;
  };
  // The rows also pin the order of the checks. In these raw strings \t and \n reach the server as
  // JSON escapes. A title of only spaces and a tab is trimmed first and so counts as empty, while
  // a newline between words survives trimming and is refused as a control character.
  const Refused refused[] = {
      {R"({"title":""})", "title must not be empty"},
      {R"({"title":" \t "})", "title must not be empty"},
      {R"({"title":5})", "title must be a string"},
      {R"({"title":null})", "title must be a string"},
      {R"({"title":["a"]})", "title must be a string"},
      {R"({"name":"x"})", "missing title"},
      {"", "the body must be a JSON object with a \"title\""},
      {R"({"title":")" + tooLong + R"("})", "title is too long: at most 200 characters"},
      {R"({"title":"two\nlines"})", "title must not contain control characters"},
  };
  for (const auto& r : refused) {
    // Sent as the owner, so a refusal can only be about the title.
    bj::value answer = rename(ann, session, r.body);
    EXPECT_EQ(answer.at("code"), 400) << r.body;
    EXPECT_EQ(answer.at("mesg"), r.message) << r.body;
  }
  // Another user's session and an unknown one are answered as reading them is.
  for (const std::string& id : {session, std::string("no-such-session")}) {
    // Bob gets the same answer for Ann's session and for an id that does not exist, so he cannot
    // learn from it which ids are real.
    bj::value other = rename(bob, id, R"({"title":"mine now"})");
    EXPECT_EQ(other.at("code"), 403) << id;
    EXPECT_EQ(other.at("mesg"), "you don't have access to this session") << id;
  }
  // No token at all: the parameter is missing, as for reading.
  EXPECT_EQ(fetch(port, "PATCH", "/api/sessions/" + session, {"Content-Type: application/json"}, R"({"title":"x"})").status,
            400);
  // None of the refused renames may have changed anything: the title is still the one taken from
  // the first message.
  EXPECT_EQ(envelope(get("/api/sessions", {ann})).at("data").at(0).at("title"), "hello");

  bj::value renamed = rename(ann, session, R"({"title":"  Tea \u003c notes ✓ "})");
  ASSERT_EQ(renamed.at("code"), 200) << renamed;
  EXPECT_EQ(renamed.at("data"), bj::parse(R"({"session_id":")" + session + R"(","title":"Tea < notes ✓"})"));
  EXPECT_EQ(envelope(get("/api/sessions", {ann})).at("data").at(0).at("title"), "Tea < notes ✓");
  EXPECT_EQ(envelope(get("/api/sessions/" + session, {ann})).at("data").at("session").at("title"), "Tea < notes ✓");
  // Exactly 200 characters is still allowed, and the list must return all 600 bytes uncut.
  ASSERT_EQ(rename(ann, session, R"({"title":")" + longest + R"("})").at("code"), 200);
  EXPECT_EQ(envelope(get("/api/sessions", {ann})).at("data").at(0).at("title"), longest.c_str());
  EXPECT_THAT(hub->err(), HasSubstr("[INFO] Session renamed: " + session + " by user: user_1"));
}

TEST_F(HttpApiTest, UploadsAreStoredUnderRandomNamesAndComeBackAsAttachments) {
  // The second line begins like a delimiter for the boundary B0und but continues with other text,
  // so it is content. The closing line break belongs to the file too and must not be swallowed
  // with the real delimiter.
  std::string bytes = "line one\r\n--B0und not a delimiter\r\n";
  HttpReply up = upload("C:\\docs\\Photo.JPG", bytes);
  ASSERT_EQ(envelope(up).at("code"), 200) << up.body;
  std::string url(envelope(up).at("data").at("url").as_string());
  // Only the last part of the Windows path is reported. The stored name keeps just the extension,
  // in lower case.
  EXPECT_EQ(envelope(up).at("data").at("filename"), "Photo.JPG");
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  EXPECT_THAT(url, ::testing::MatchesRegex("/api/files/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jpg"));
  std::string stored = url.substr(std::string("/api/files/").size());

  HttpReply down = get(url);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, bytes);
  EXPECT_EQ(down.header("content-type"), "image/jpeg");
  EXPECT_EQ(down.header("content-disposition"), "attachment; filename=" + stored);
  HttpReply part = get(url, {"Range: bytes=5-7"});
  EXPECT_EQ(part.status, 206);
  // Both ends of a range are inclusive: in "line one" the offsets 5, 6 and 7 are o, n and e.
  EXPECT_EQ(part.body, "one");
  // The file has 35 bytes, so a range starting at 500 cannot be satisfied.
  EXPECT_EQ(get(url, {"Range: bytes=500-"}).status, 416);
  EXPECT_EQ(get(url, {"If-Modified-Since: " + down.header("last-modified")}).status, 304);

  // Refusals write nothing.
  size_t before = uploads();
  struct Refusal {
    const char* name;
    HttpReply reply;
    std::string error;
  };
  // The limit covers the whole request body. Subtracting the multipart framing around an empty
  // file makes the body, not the file, 10 MiB and one byte long.
  std::string tooBig(10 * 1024 * 1024 + 1 - multipart("file", "a.txt", "").size(), 'x');
  // The requests are sent while this list is built; the loop below only examines the replies.
  std::vector<Refusal> refusals = {
      {"two extensions", upload("archive.tar.gz", "x"), "file type not allowed"},
      {"no extension", upload("README", "x"), "file type not allowed"},
      {"no file field", upload("a.txt", "x", "other"), "http: no such file"},
      {"not multipart", fetch(port, "POST", "/api/files/upload", {"Content-Type: text/plain"}, "x"),
       "request Content-Type isn't multipart/form-data"},
      {"10 MiB and one byte", upload("a.txt", tooBig), "http: request body too large"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.reply.status, 200) << r.name;
    EXPECT_EQ(envelope(r.reply).at("code"), 400) << r.name << ": " << r.reply.body;
    EXPECT_EQ(envelope(r.reply).at("data").at("error"), r.error.c_str()) << r.name;
  }
  // Chunked, without a length: cut off at the limit while it is read.
  std::string chunked = "POST /api/files/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                        "Content-Type: multipart/form-data; boundary=B0und\r\n\r\n";
  std::string body = multipart("file", "big.txt", std::string(11 * 1024 * 1024, 'y'));
  // Cuts the body into 1 MiB chunks, the last one shorter. The condition keeps an empty piece from
  // being sent, since a chunk of size zero would end the body early.
  for (size_t at = 0; at < body.size(); at += 1 << 20) {
    std::string piece = body.substr(at, 1 << 20);
    char size[32];
    // Chunk sizes are written in hexadecimal: a full piece of 1 MiB is announced as 100000.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  HttpReply big = parseReply(rawExchange(port, chunked));
  EXPECT_EQ(envelope(big).at("data").at("error"), "http: request body too large") << big.body;
  EXPECT_EQ(uploads(), before);
  EXPECT_EQ(get("/health").status, 200);  // still serving
}

TEST_F(HttpApiTest, DownloadNamesThatLeaveTheUploadsAreRefused) {
  dir.write("data/uploads/a.txt", "a");
  // This file lies one level above the uploads, so the names that climb would reach something
  // real. Their 400 therefore cannot come from a missing file.
  dir.write("data/secret.txt", "s");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string invalid = "{\"error\":\"invalid filename\"}\n", missing = "{\"error\":\"file not found\"}\n";
  // %5c is a backslash and %2f a slash, both refused when they come escaped. a..b.png is refused
  // for its two dots although it climbs nowhere. The %00 row would name the existing a.txt if the
  // name were cut at the zero byte.
  for (const auto& c : std::vector<Case>{{"/api/files/a.txt", 200, "a"},
                                         {"/api/files/%2e%2e%2fsecret.txt", 400, invalid},
                                         {"/api/files/..%2fsecret.txt", 400, invalid},
                                         {"/api/files/a..b.png", 400, invalid},
                                         {"/api/files/%2e%2e%5csecret.txt", 400, invalid},
                                         {"/api/files/a.txt%00.png", 400, invalid},
                                         {"/api/files/%2fetc%2fpasswd", 400, invalid},
                                         {"/api/files/", 404, missing},
                                         {"/api/files/nothing.png", 404, missing}}) {
    HttpReply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // The error bodies are JSON text but are sent as text/plain.
    if (c.status != 200) EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
  }
}

}  // namespace
}  // namespace halyx::testing
