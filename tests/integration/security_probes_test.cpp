// What an attacker tries first against the real server: upgrades from other origins, tokens in
// every place and in every wrong form, one kind of credential passed off as the other, downloads
// and web-file paths that climb towards a canary file, and upload names built to escape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <boost/json.hpp>

#include "support/human_server.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests send forged, malformed or misplaced input to a running server and judge it by the
// answers and by the files left on disk. The server, its port and the tokens of two users come
// from HumanServerTest. greeting() boils a WebSocket upgrade down to one string, so accepted and
// refused attempts can be compared alike, and files() lists the disk so that a test can tell what
// its uploads added. Most tests first show that a proper request works, so that a refusal can be
// put down to the one thing that was changed.
class SecurityProbesTest : public HumanServerTest {
 protected:
  // How the server greets a WebSocket upgrade: "<kind> <participant id>", or the refusal's
  // status code.
  std::string greeting(const std::string& target, const std::vector<std::string>& headers = {}) {
    // On a refused upgrade the failure text is expected to begin with the status, so its first
    // three characters give "401" or "403".
    std::string failure;
    auto c = WsClient::connect(port, target, headers, &failure);
    if (!c) return failure.substr(0, 3);
    // An upgrade that is accepted but never greeted gives "no greeting", which equals no expected
    // value and so fails whichever case it happens in.
    auto hello = c->receiveContaining("\"connected\"");
    if (!hello) return "no greeting";
    bj::value data = bj::parse(*hello).at("data");
    // The id is included so that tests can tell who was let in, not merely that someone was.
    return std::string(data.at("kind").as_string()) + " " + std::string(data.at("participant_id").as_string());
  }
  // Every regular file under the test's folder.
  std::set<fs::path> files() {
    std::set<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) all.insert(e.path());
    return all;
  }
};

TEST_F(SecurityProbesTest, OnlyThePagesOwnOriginMayUpgrade) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string origin;
    bool allowed;
  };
  // Scheme case and a trailing path do not matter, but host and port must match whole. The refused
  // forms hold the right address as the start of a longer host, as the user part before "@", or
  // inside a path or query, where a prefix or substring comparison would accept them. localhost is
  // refused too: names are not resolved to see whether they mean the same machine.
  for (const auto& c : std::vector<Case>{{"http://" + self, true},
                                         {"HTTP://" + self, true},
                                         {"http://" + self + "/chat", true},
                                         {"http://evil.example", false},
                                         {"http://" + self + ".evil.example", false},
                                         {"http://" + self + "@evil.example", false},
                                         {"http://evil.example/" + self, false},
                                         {"http://evil.example?" + self, false},
                                         {"http://127.0.0.1", false},
                                         {"http://127.0.0.1:" + std::to_string(port + 1), false},
                                         {"http://localhost:" + std::to_string(port), false},
                                         {"null", false},
                                         {"file://", false}}) {
    // The key is valid in each case, so the origin alone decides; a refusal is 403, not the 401 of
    // a bad credential.
    std::string got = greeting("/ws?api_key=agent-key", {"Origin: " + c.origin});
    if (c.allowed) EXPECT_THAT(got, ::testing::StartsWith("agent ")) << c.origin;
    else EXPECT_EQ(got, "403") << c.origin;
  }
}

TEST_F(SecurityProbesTest, EveryTokenPlaceTakesItsCredentialAndNoWrongFormPasses) {
  // With an empty token the cookie cases below would send no credential and prove nothing.
  ASSERT_FALSE(annToken.empty());
  // The two identities are taken once from plain, valid upgrades and serve as the expected values
  // below, which relies on the same credential getting the same participant id on each connection.
  const std::string agent = greeting("/ws?api_key=agent-key");
  const std::string ann = greeting("/ws", {"Cookie: t=" + annToken});
  ASSERT_THAT(agent, ::testing::StartsWith("agent agent_"));
  ASSERT_THAT(ann, ::testing::StartsWith("human "));
  struct Case {
    std::string name, target;
    std::vector<std::string> headers;
    std::string expected;
  };
  const std::string bearer = "Authorization: Bearer ";
  // Where two places compete, one holds the agent's key and the other Ann's token, so the identity
  // shows which was read. An empty api_key counts as absent, but a wrong one does not: "nope"
  // followed by the right key is still 401.
  std::vector<Case> cases = {
      // Each place, with each kind of credential: the credential decides the identity.
      {"key in api_key", "/ws?api_key=agent-key", {}, agent},
      {"key in the cookie", "/ws", {"Cookie: t=agent-key"}, agent},
      {"key in Authorization", "/ws", {bearer + "agent-key"}, agent},
      {"key in t", "/ws?t=agent-key", {}, agent},
      {"token in api_key", "/ws?api_key=" + annToken, {}, ann},
      {"token in the cookie among others", "/ws", {"Cookie: a=1; t=" + annToken + "; b=2"}, ann},
      {"token in Authorization", "/ws", {bearer + annToken}, ann},
      {"token in t", "/ws?t=" + annToken, {}, ann},
      // Which place wins.
      {"api_key before the cookie", "/ws?api_key=agent-key", {"Cookie: t=" + annToken}, agent},
      {"an empty api_key leaves the cookie", "/ws?api_key=", {"Cookie: t=" + annToken}, ann},
      {"the cookie before Authorization", "/ws", {"Cookie: t=" + annToken, bearer + "agent-key"}, ann},
      // Wrong forms.
      {"no token", "/ws", {}, "401"},
      {"key in other case", "/ws?api_key=AGENT-KEY", {}, "401"},
      {"key cut short", "/ws?api_key=agent-ke", {}, "401"},
      {"key with more", "/ws?api_key=agent-keyy", {}, "401"},
      {"key twice", "/ws?api_key=agent-keyagent-key", {}, "401"},
      {"key with a space before", "/ws?api_key=%20agent-key", {}, "401"},
      {"key with a NUL after", "/ws?api_key=agent-key%00", {}, "401"},
      {"key with a newline after", "/ws?api_key=agent-key%0a", {}, "401"},
      {"key as a second api_key", "/ws?api_key=nope&api_key=agent-key", {}, "401"},
      {"key without Bearer", "/ws", {"Authorization: agent-key"}, "401"},
      {"Bearer in lower case", "/ws", {"Authorization: bearer agent-key"}, "401"},
      {"Bearer and two spaces", "/ws", {"Authorization: Bearer  agent-key"}, "401"},
      {"Bearer alone", "/ws", {"Authorization: Bearer"}, "401"},
      {"Basic credentials", "/ws", {"Authorization: Basic YWdlbnQta2V5Og=="}, "401"},
      {"token cut short", "/ws", {"Cookie: t=" + annToken.substr(0, annToken.size() - 1)}, "401"},
      {"token with more", "/ws", {"Cookie: t=" + annToken + "x"}, "401"},
      {"token in a cookie of another name", "/ws", {"Cookie: token=" + annToken}, "401"},
      {"a token of 8 KB", "/ws?t=" + std::string(8192, 'a'), {}, "401"},
  };
  for (const auto& c : cases) EXPECT_EQ(greeting(c.target, c.headers), c.expected) << c.name;
  // No credential reaches the log whole.
  HttpReply health = get("/health");
  EXPECT_EQ(health.status, 200);
  // Waiting for this line first makes sure the log already holds refusals when it is searched for
  // credentials. Wrong forms count as well: "agent-keyy" contains "agent-key", so logging a
  // refused key as it came would fail the check.
  EXPECT_TRUE(logGets(dir, "auth failed"));
  EXPECT_THAT(dir.read("logs/log"), Not(HasSubstr(annToken)));
  EXPECT_THAT(dir.read("logs/log"), Not(HasSubstr("agent-key")));
}

TEST_F(SecurityProbesTest, AnAgentKeyIsNoHumanAndAHumanTokenIsNoAgentKey) {
  const std::string session = openSession(annToken, "#user_1", "mine");
  // The session must be on disk with its reply, so that the refusals below concern a session that
  // exists rather than a missing one.
  ASSERT_TRUE(recorded("#user_1", session, "reply to mine"));
  const auto file = dir.path() / "data/messages/#user_1" / (session + ".json");
  auto sessionsOf = [&](const std::string& token) { return envelope(get("/api/sessions", {"Cookie: t=" + token})); };
  // Shows that the route answers Ann's own token, which leaves the credential as the reason for
  // the refusals that follow.
  ASSERT_EQ(sessionsOf(annToken).at("data").as_array().size(), 1u);

  // The session API and the pages are the humans': an agent key in the cookie or the query is
  // no user's token, wherever it is given.
  for (const auto& refusedKey : {sessionsOf("agent-key"), envelope(get("/api/sessions/" + session, {"Cookie: t=agent-key"})),
                                 envelope(fetch(port, "DELETE", "/api/sessions/" + session + "?t=agent-key"))}) {
    EXPECT_EQ(refusedKey.at("code"), 401);
    EXPECT_EQ(refusedKey.at("mesg"), "invalid token");
  }
  HttpReply page = get("/", {"Cookie: t=agent-key"});
  // A page sends the browser to sign in, while the API routes above report the refusal as a code
  // in their envelope.
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("location"), "/login.html");
  // Ann's token is no agent key for the agents' history.
  bj::value refused = envelope(get("/api/history/%23user_1/" + session + "?api_key=" + annToken));
  EXPECT_EQ(refused.at("code"), 401);
  // The message differs from the "invalid token" above and so shows that it was the check for
  // agent keys that refused.
  EXPECT_EQ(refused.at("mesg"), "invalid api_key");
  EXPECT_EQ(envelope(get("/api/history/%23user_1/" + session + "?api_key=agent-key")).at("code"), 200);
  // Another user cannot read or delete it either; the file stays.
  EXPECT_EQ(envelope(get("/api/sessions/" + session, {"Cookie: t=" + bobToken})).at("code"), 403);
  // Bob's token is valid but the session is not his, hence 403 rather than 401.
  EXPECT_EQ(envelope(fetch(port, "DELETE", "/api/sessions/" + session, {"Cookie: t=" + bobToken})).at("code"), 403);
  // Two deletions were tried above, one with the agent's key and one with Bob's token; neither may
  // have removed the file.
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(SecurityProbesTest, NoPathReachesTheCanaryOutsideTheServedFolders) {
  const std::string canary = "CANARY-7f3a9c";
  // One canary lies a single step above data/uploads and the other two steps above, so climbs of
  // either depth have something to find.
  dir.write("canary.txt", canary);
  dir.write("data/canary.txt", canary);
  dir.write("data/uploads/ok.txt", "ok");
  // Proves that the files route serves what is in its folder; otherwise the refusals below could
  // come from a route that serves nothing.
  EXPECT_EQ(get("/api/files/ok.txt").body, "ok");
  // The forms aim at different decoding mistakes. "%252e" becomes a dot only if decoded twice, and
  // "....//" turns into "../" if a filter removes "../" just once. Others use backslashes, NUL
  // bytes, look-alike slashes, or start from a file that exists.
  const std::vector<std::string> climbs = {
      "../canary.txt",        "..%2fcanary.txt",           "%2e%2e/canary.txt",        "%2e%2e%2fcanary.txt",
      ".%2e/canary.txt",      "%2e./canary.txt",           "..%5ccanary.txt",          "..\\canary.txt",
      "%252e%252e%252fcanary.txt", "..%c0%afcanary.txt",   "..%ef%bc%8fcanary.txt",    "....//canary.txt",
      "..;/canary.txt",       "%00../canary.txt",          "..%00/canary.txt",         "ok.txt/../../canary.txt",
      "ok.txt%2f..%2f..%2fcanary.txt", "%2e%2e/%2e%2e/canary.txt", "../../canary.txt", "..%2f..%2fcanary.txt",
      "%2fcanary.txt",        "/canary.txt",               "~/canary.txt",             "%u002e%u002e/canary.txt",
  };
  for (const auto& climb : climbs) {
    // The 24 climbs under 4 prefixes make 96 requests. The last prefix adds a climb of its own out
    // of the sign-in proxy's route.
    for (std::string prefix : {"/api/files/", "/", "/static/", "/api/um/../../"}) {
      HttpReply r = get(prefix + climb);
      // An unclean path is sent on to its clean form, which must not reach the canary either.
      if (r.status == 301) r = get(r.header("location"));
      EXPECT_THAT(r.body, Not(HasSubstr(canary))) << prefix + climb;
      if (prefix == "/api/files/") {
        // Only the files route has to refuse outright; under the other prefixes a page or a
        // redirect is acceptable as long as the canary is not in it.
        EXPECT_GE(r.status, 400) << prefix + climb;
      }
    }
  }
  // The server is still serving.
  EXPECT_EQ(get("/api/files/ok.txt").body, "ok");
}

TEST_F(SecurityProbesTest, UploadNamesCannotChooseWhereTheBytesGo) {
  dir.write("data/uploads/.keep.txt", "");
  // Has to be taken before the first upload, because whatever files() finds beyond it is treated
  // as the uploads' doing.
  const auto before = files();
  struct Case {
    std::string name, filename;
  };
  // Names with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL: "a", NUL and "b.txt" make 7 bytes.
  std::vector<Case> cases = {
      {"a NUL", std::string("a\0b.txt", 7)},
      {"a NUL before the extension", std::string("evil.sh\0.txt", 12)},
      {"climbing slashes", "../../escape.txt"},
      {"climbing backslashes", "..\\..\\escape.txt"},
      {"an absolute path", "/tmp/escape.txt"},
      {"folders", "a/b/c.txt"},
      {"a name of 10,000 bytes", std::string(10000, 'n') + ".txt"},
      {"a dot name", "..txt"},
      {"only an extension", ".txt"},
      {"a quote", "a\\\".txt"},
  };
  std::set<fs::path> stored;
  for (const auto& c : cases) {
    HttpReply r = upload(c.filename, "bytes of " + c.name);
    // A refused upload also answers with HTTP status 200; the verdict is the code in the envelope.
    ASSERT_EQ(r.status, 200) << c.name;
    bj::value e = envelope(r);
    if (e.at("code") != 200) {  // refused as a bad upload (400) or a body the form reader cannot read (500)
      EXPECT_TRUE(e.at("code") == 400 || e.at("code") == 500) << c.name << ": " << r.body;
      continue;
    }
    std::string url(e.at("data").at("url").as_string());
    EXPECT_THAT(url, ::testing::MatchesRegex("/api/files/[0-9a-f-]{36}\\.[a-z0-9]+")) << c.name;
    // The bytes name their case, so being served an earlier upload's file would show here.
    EXPECT_EQ(get(url).body, "bytes of " + c.name) << c.name;
    stored.insert(dir.path() / "data/uploads" / url.substr(url.rfind('/') + 1));
  }
  // Without this, a server that refused all ten names would pass the test.
  EXPECT_FALSE(stored.empty());
  // Every new file is one of the stored uploads (the log and the database aside).
  for (const auto& f : files()) {
    if (before.contains(f) || stored.contains(f)) continue;
    std::string rel = fs::relative(f, dir.path()).string();
    // The database is matched by prefix so that SQLite's companion files, such as
    // data/halyx.db-wal, are let through too.
    EXPECT_TRUE(rel.starts_with("logs/") || rel.starts_with("data/halyx.db")) << rel;
  }
  // files() looks only inside the test's folder, so the absolute name needs a check of its own.
  EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
}

}  // namespace
}  // namespace halyx::testing
