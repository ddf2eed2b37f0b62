// halyx import and halyx export against a real PostgreSQL: a data/ directory that the real
// server wrote (a chat, a streamed reply, a compressed session, an unfinished reply's pieces
// and an upload) goes in, and what comes back out is the same files, byte for byte.
#include "storage/pg/pg_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>

#include <boost/json.hpp>

#include "platform/db_time.hpp"
#include "platform/pg/pool.hpp"
#include "platform/sqlite.hpp"
#include "storage/pg/pg_times.hpp"
#include "storage/session_file.hpp"
#include "support/dev_user_service.hpp"
#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/postgres_suite.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Every regular file below `root` by its relative path: its bytes and modification time.
struct FileCopy {
  std::string bytes;
  int64_t modifiedNanos = 0;
};
std::map<std::string, FileCopy> filesBelow(const fs::path& root) {
  std::map<std::string, FileCopy> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st{};
    ::stat(e.path().c_str(), &st);
    out[fs::relative(e.path(), root).string()] = {
        readFile(e.path()), static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

std::string chat(const std::string& session, const std::string& data) {
  return R"({"channel":"#user_1",)" + (session.empty() ? "" : R"("session_id":")" + session + R"(",)") +
         R"("payload":{"type":"chat","data":)" + data + "}}";
}

class PostgresTransferTest : public PostgresSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server->ok()) << server->failure();
    ASSERT_TRUE(server->createDatabase("transfer")) << server->failure();
    ::setenv("HALYX_TEST_PG_PASSWORD", PostgresServer::kPassword, 1);
  }
  // halyx with this test's configuration; its exit status.
  std::optional<int> halyx(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> all{"-c", "halyx.yaml"};
    all.insert(all.end(), args.begin(), args.end());
    Process p(HALYX_BINARY, all, dir.path());
    auto status = p.wait(60s);
    if (out) *out = p.out() + p.err();
    return status;
  }

  // The settings of a server at `p` with its channels in channels/, signed in through ums.
  std::string configFor(int p) const {
    return "port: " + std::to_string(p) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
           "\napi_keys: [key-a]\nname: \"\"\nchannel_config_dir: channels\n";
  }
  // The same server's settings keeping its sessions in the test's database.
  std::string configOnPostgres(int p) const {
    return configFor(p) + "database:\n  url: \"" + server->url("transfer") +
           "?sslmode=disable\"\n  pool: 4\n  password: \"${HALYX_TEST_PG_PASSWORD}\"\n";
  }
  // An agent (key-a) and Ann on the server at `p`, Ann in her own channel and the agent told so;
  // null members when either did not get there.
  std::pair<std::unique_ptr<WsClient>, std::unique_ptr<WsClient>> agentAndAnn(int p) {
    std::string token = ums.signIn("ann", "pw");
    auto agent = joinedClient(p, "/ws?api_key=key-a", "lobby");
    auto human = WsClient::connect(p, "/ws", {"Cookie: t=" + token});
    if (!agent || !human) return {};
    human->receive();
    human->send(R"({"type":"join","channel":"general"})");
    if (!human->receiveContaining("#user_1") || !agent->receiveContaining("user_joined")) return {};
    return {std::move(agent), std::move(human)};
  }
  // Ann asks (`data`, opening a session) and the agent answers in 5 streamed pieces and
  // "finished", which reaches her once the floor is free again; the session's id, empty when a
  // step failed.
  static std::string askAndStream(WsClient& human, WsClient& agent, const std::string& data) {
    human.send(chat("", data));
    auto ack = human.receiveContaining("message_ack");
    EXPECT_TRUE(ack);
    if (!ack) return "";
    std::string session(bj::parse(*ack).at("session_id").as_string());
    EXPECT_TRUE(agent.receiveContaining("where to?"));
    for (int i = 0; i < 5; ++i)
      agent.send(chat(session, R"({"content":"piece )" + std::to_string(i) + R"( ","status":"reply","index":)" +
                                   std::to_string(i) + "}"));
    agent.send(chat(session, R"({"content":"","status":"finished"})"));
    if (!human.receiveContaining(R"("status":"finished")")) {
      ADD_FAILURE() << "the reply's \"finished\" did not reach Ann";
      return "";
    }
    return session;
  }

  TempDir dir;
  DevUserService ums;
  FakeLLM llm;
  int port = freePort();
};

TEST_F(PostgresTransferTest, ImportThenExportGivesBackTheServersFilesByteForByte) {
  ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  ASSERT_TRUE(llm.start(HALYX_FAKE_LLM_BINARY, dir.path())) << llm.failure();
  llm.script(R"({"reply":"They planned a trip \"north\" <soon>."})");
  dir.write("channels/default.yaml", "moderator: {enabled: true, strategy: direct}\nsecretary:\n  enabled: true\n"
                                     "  llm_endpoint: " + llm.endpoint() + "\n  llm_api_key: sk-test\n  model: fake\n"
                                     "  compression_threshold: 4\n  keep_recent_count: 2\n");
  // The server records into files (no database section); import and export then name the database.
  std::string serverConfig = configFor(port);
  dir.write("halyx.yaml", serverConfig);
  auto hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
  ASSERT_TRUE(waitForPort(port)) << hub->err();

  auto [agent, human] = agentAndAnn(port);
  ASSERT_TRUE(agent && human);

  // A question, a reply streamed in pieces, then more talk until the session is compressed.
  const std::string session = askAndStream(*human, *agent, R"({"content":"where to? \u00e9t\u00e9 <b>&</b>"})");
  ASSERT_FALSE(session.empty());
  for (const char* text : {"two", "three", "four"}) {
    human->send(chat(session, R"({"content":")" + std::string(text) + R"("})"));
    ASSERT_TRUE(agent->receiveContaining(text));
  }
  ASSERT_TRUE(agent->receiveContaining("history_update", 10s));
  auto compressed = [&] {
    auto d = storage::decodeSessionFile(dir.read("data/messages/#user_1/" + session + ".json"));
    return d && d->compressedSummary && !d->compressionBoundaries.empty();
  };
  ASSERT_TRUE(waitUntil(compressed, 10s));
  auto uploaded = fetch(port, "POST", "/api/files/upload", {"Content-Type: multipart/form-data; boundary=B0und"},
                        "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\nnotes\r\n--B0und--\r\n");
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  // A reply still being streamed when the server dies: its pieces stay as files (a clean stop
  // would record them as the reply).
  for (int i = 0; i < 3; ++i)
    agent->send(chat(session, R"({"content":"open )" + std::to_string(i) + R"(","status":"reply","index":)" +
                                  std::to_string(i) + "}"));
  fs::path parts = dir.path() / "data/messages/#user_1/parts" / session;
  ASSERT_TRUE(waitUntil([&] { return filesBelow(parts).size() == 3; }));
  hub->signal(SIGKILL);
  hub->wait();
  dir.write("halyx.yaml", serverConfig + "database:\n  url: \"" + server->url("transfer") +
                              "?sslmode=disable\"\n  pool: 2\n  password: \"${HALYX_TEST_PG_PASSWORD}\"\n");

  std::string out;
  ASSERT_EQ(halyx({"import", "--from", "data"}, &out), 0) << out;
  EXPECT_NE(out.find("imported 1 sessions"), std::string::npos) << out;
  EXPECT_NE(out.find("3 reply pieces, 1 uploads"), std::string::npos) << out;
  // An import fills an empty database only.
  EXPECT_NE(halyx({"import", "--from", "data"}, &out), 0);
  EXPECT_NE(out.find("the database already holds sessions"), std::string::npos) << out;
  ASSERT_EQ(halyx({"export", "--to", "copy"}, &out), 0) << out;

  for (const char* part : {"messages", "uploads"}) {
    auto original = filesBelow(dir.path() / "data" / part);
    auto copy = filesBelow(dir.path() / "copy" / part);
    ASSERT_FALSE(original.empty()) << part;
    ASSERT_EQ(copy.size(), original.size()) << part;
    for (const auto& [name, file] : original) {
      ASSERT_TRUE(copy.count(name)) << name;
      EXPECT_EQ(copy[name].bytes, file.bytes) << name;
      if (std::string(part) == "uploads") EXPECT_EQ(copy[name].modifiedNanos, file.modifiedNanos) << name;
    }
  }
  // The index rows came along, each time exact: rendered again, the same text as SQLite's.
  auto index = sql::Database::open((dir.path() / "data/halyx.db").string());
  ASSERT_TRUE(index);
  std::vector<std::string> fromSqlite;
  ASSERT_TRUE((*index)->query("SELECT created_at, joined_at FROM sessions, channel_members ORDER BY 1, 2", {},
                              [&](const sql::Row& r) -> Status {
                                for (int col : {0, 1}) {
                                  auto t = dbtime::parse(r.textOrEmpty(col));
                                  if (!t) return fail(t.error());
                                  fromSqlite.push_back(dbtime::storeForm(*t));
                                }
                                return {};
                              }));
  auto pool = pg::Pool::open(server->options("transfer"), 1);
  ASSERT_TRUE(pool);
  auto rows = (*pool)->run("SELECT s.created_at, m.joined_at FROM sessions s, channel_members m ORDER BY 1, 2");
  ASSERT_TRUE(rows);
  std::vector<std::string> fromPostgres;
  for (int i = 0; i < rows->size(); ++i)
    for (int col : {0, 1}) fromPostgres.push_back(dbtime::storeForm(storage::fromNanos(rows->integer(i, col))));
  ASSERT_FALSE(fromSqlite.empty());
  EXPECT_EQ(fromPostgres, fromSqlite);
  // The export carries the index back out: the same rows, times rendered the same.
  auto rowsOf = [](const fs::path& path) {
    std::vector<std::string> out;
    auto db = sql::Database::open(path.string());
    EXPECT_TRUE(db);
    if (!db) return out;
    EXPECT_TRUE((*db)->query(
        "SELECT id, channel_id, title, created_by, created_at, last_active, is_active, message_count, "
        "is_compressed, compressed_at FROM sessions ORDER BY id",
        {}, [&](const sql::Row& r) -> Status {
          std::string row;
          for (int col = 0; col < 10; ++col) {
            std::string v = r.textOrEmpty(col);
            if (auto t = col == 4 || col == 5 || col == 9 ? dbtime::parse(v) : Result<text::SysTime>(fail("")); t)
              v = dbtime::storeForm(*t);
            row += v + "|";
          }
          out.push_back(row);
          return {};
        }));
    return out;
  };
  auto originalIndex = rowsOf(dir.path() / "data/halyx.db");
  ASSERT_FALSE(originalIndex.empty());
  EXPECT_EQ(rowsOf(dir.path() / "copy/halyx.db"), originalIndex);
  // The exported file is the server's own; the envelope ids it does not hold stay out of it.
  EXPECT_EQ(readFile(dir.path() / "copy/messages/#user_1" / (session + ".json")).find("envelope"), std::string::npos);
}

// The server recording into PostgreSQL answers the session list, the session's page, the
// agents' history, a history request and a download exactly as a server reading the files that
// `halyx export` makes of the same database (and the same index) answers them.
TEST_F(PostgresTransferTest, AServerOnPostgresAnswersAsOneReadingTheFilesItExports) {
  ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  ASSERT_TRUE(llm.start(HALYX_FAKE_LLM_BINARY, dir.path())) << llm.failure();
  llm.script(R"({"reply":"They planned a trip \"north\" <soon>."})");
  std::string channels = "moderator: {enabled: true, strategy: direct}\nsecretary:\n  enabled: true\n"
                         "  llm_endpoint: " + llm.endpoint() + "\n  llm_api_key: sk-test\n  model: fake\n"
                         "  compression_threshold: 4\n  keep_recent_count: 2\n";
  dir.write("channels/default.yaml", channels);
  dir.write("halyx.yaml", configOnPostgres(port));
  auto hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
  ASSERT_TRUE(waitForPort(port)) << hub->err();

  auto [agent, human] = agentAndAnn(port);
  ASSERT_TRUE(agent && human);
  const std::string token = ums.signIn("ann", "pw");
  const std::string session =
      askAndStream(*human, *agent, R"({"content":"where to? \u00e9t\u00e9 <b>&</b> \ud83d\ude00"})");
  ASSERT_FALSE(session.empty());
  for (const char* text : {"two", "three", "four", "five"}) {
    human->send(chat(session, R"({"content":")" + std::string(text) + R"("})"));
    ASSERT_TRUE(agent->receiveContaining(text));
  }
  ASSERT_TRUE(agent->receiveContaining("history_update", 10s));
  // A reply stopped halfway is recorded as what arrived.
  human->send(chat(session, R"({"content":"and then?"})"));
  ASSERT_TRUE(agent->receiveContaining("and then?"));
  agent->send(chat(session, R"({"content":"half ","status":"reply","index":0})"));
  ASSERT_TRUE(human->receiveContaining("half "));
  human->send(R"({"type":"stop_stream","channel":"#user_1","session_id":")" + session +
              R"(","payload":{"type":"stop_stream","data":{"reason":"user_requested"}}})");

  std::string agentHistory = "/api/history/%23user_1/" + session + "?api_key=key-a";
  // Everything recorded: the stopped reply in the contents, and the counts of the six ordinary
  // messages (joined replies are not counted), which follow the contents' commit.
  auto recordedAll = [&] {
    auto r = fetch(port, "GET", agentHistory);
    auto page = fetch(port, "GET", "/api/sessions/" + session, {"Cookie: t=" + token});
    return r.body.find("half") != std::string::npos && r.body.find("\"is_compressed\": true") != std::string::npos &&
           page.body.find("\"message_count\": 6,") != std::string::npos;
  };
  ASSERT_TRUE(waitUntil(recordedAll, 10s)) << fetch(port, "GET", agentHistory).body;
  auto uploaded = fetch(port, "POST", "/api/files/upload", {"Content-Type: multipart/form-data; boundary=B0und"},
                        "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\nsome notes\r\n--B0und--\r\n");
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  std::string download(bj::parse(uploaded.body).at("data").at("url").as_string());

  // What each server answers, request by request.
  auto answers = [&](int p) {
    std::vector<std::string> out;
    for (const std::string& target : std::vector<std::string>{"/api/sessions", "/api/sessions/" + session, agentHistory,
                                                              "/api/history/%23user_1/no-such-session?api_key=key-a"}) {
      HttpReply r = fetch(p, "GET", target, {"Cookie: t=" + token});
      out.push_back(std::to_string(r.status) + " " + target + "\n" + r.body);
    }
    // The download, whole and in part, with the headers that describe it.
    for (const std::string& range : {"", "Range: bytes=1-3", "Range: bytes=0-1,5-6"}) {
      HttpReply r = fetch(p, "GET", download, range.empty() ? std::vector<std::string>{} : std::vector{range});
      std::string type = r.header("content-type");
      std::string body = r.body;
      // A multipart answer's boundary is random: the same answer has another each time.
      if (auto b = type.find("boundary="); b != std::string::npos) {
        std::string boundary = type.substr(b + 9);
        for (size_t at; (at = body.find(boundary)) != std::string::npos;) body.replace(at, boundary.size(), "B");
        type = type.substr(0, b);
      }
      out.push_back(std::to_string(r.status) + " " + range + "\n" + type + "\n" + r.header("last-modified") + "\n" +
                    r.header("content-range") + "\n" + r.header("content-disposition") + "\n" + body);
    }
    auto ws = WsClient::connect(p, "/ws", {"Cookie: t=" + token});
    if (!ws) return out;
    ws->receive();
    ws->send(R"({"type":"x","channel":"#user_1","payload":{"type":"request_history","data":{"session_id":")" +
             session + R"("}}})");
    auto reply = ws->receiveContaining("history_response");
    out.push_back(reply ? bj::serialize(bj::parse(*reply).at("payload")) : "no history response");
    return out;
  };
  std::vector<std::string> fromPostgres = answers(port);
  EXPECT_NE(fromPostgres[1].find("piece 0 piece 1"), std::string::npos) << fromPostgres[1];
  EXPECT_NE(fromPostgres.back().find("half "), std::string::npos) << fromPostgres.back();
  EXPECT_NE(fromPostgres[4].find("some notes"), std::string::npos) << fromPostgres[4];
  agent.reset();
  human.reset();
  hub->signal(SIGINT);
  ASSERT_EQ(hub->wait(), 0);
  // Nothing of the sessions or the upload went to files.
  EXPECT_TRUE(filesBelow(dir.path() / "data/messages").empty());
  EXPECT_TRUE(filesBelow(dir.path() / "data/uploads").empty());

  std::string out;
  ASSERT_EQ(halyx({"export", "--to", "exported"}, &out), 0) << out;
  TempDir files;
  fs::create_directories(files.path() / "data");
  // Moved, not copied: a copy would take a new time, which the download's Last-Modified shows.
  fs::rename(dir.path() / "exported/messages", files.path() / "data/messages");
  fs::rename(dir.path() / "exported/uploads", files.path() / "data/uploads");
  // The index is in the database as well: it comes out with the export.
  fs::rename(dir.path() / "exported/halyx.db", files.path() / "data/halyx.db");
  files.write("channels/default.yaml", channels);
  int filesPort = freePort();
  files.write("halyx.yaml", configFor(filesPort));
  Process fileServer(HALYX_BINARY, {"-c", "halyx.yaml"}, files.path());
  ASSERT_TRUE(waitForPort(filesPort)) << fileServer.err();
  std::vector<std::string> fromFiles = answers(filesPort);
  ASSERT_EQ(fromFiles.size(), fromPostgres.size());
  for (size_t i = 0; i < fromFiles.size(); ++i) EXPECT_EQ(fromPostgres[i], fromFiles[i]);
}

// PostgreSQL stopped at once and started again during a chat: every message accepted and
// delivered is in the session once, in the order sent.
TEST_F(PostgresTransferTest, APostgresRestartUnderLoadLosesAndRepeatsNoAcknowledgedMessage) {
  ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  // A commit is to outlive the immediate stop, as it does on a server of the usual settings (the
  // test server's own leave commits to be written later).
  {
    auto admin = pg::Pool::open(server->options("transfer"), 1);
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->run("ALTER DATABASE transfer SET synchronous_commit = on"));
  }
  ASSERT_TRUE(llm.start(HALYX_FAKE_LLM_BINARY, dir.path())) << llm.failure();
  dir.write("channels/default.yaml", "moderator: {enabled: false}\nsecretary:\n  enabled: true\n  llm_endpoint: " +
                                         llm.endpoint() + "\n  llm_api_key: sk-test\n  model: fake\n"
                                         "  compression_threshold: 1000\n");
  dir.write("halyx.yaml", configOnPostgres(port));
  auto hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
  ASSERT_TRUE(waitForPort(port)) << hub->err();
  auto [agent, human] = agentAndAnn(port);
  ASSERT_TRUE(agent && human);
  human->send(chat("", R"({"content":"m0"})"));
  auto ack = human->receiveContaining("message_ack");
  ASSERT_TRUE(ack);
  std::string session(bj::parse(*ack).at("session_id").as_string());
  constexpr int kMessages = 60;
  for (int i = 1; i < kMessages; ++i) {
    if (i == 20) ASSERT_TRUE(server->restart()) << server->failure();
    // The agent goes on (a human's messages are bounded to ten a window); delivered means
    // accepted for recording.
    agent->send(chat(session, R"({"content":"m)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(human->receiveContaining(R"("content":"m)" + std::to_string(i) + R"(")", 10s)) << i;
  }
  auto texts = [&] {
    std::vector<std::string> out;
    HttpReply r = fetch(port, "GET", "/api/history/%23user_1/" + session + "?api_key=key-a");
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (ec || !v.at("data").at("messages").is_array()) return out;
    for (const auto& m : v.at("data").at("messages").as_array())
      out.emplace_back(m.at("content").as_string());
    return out;
  };
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_TRUE(waitUntil([&] { return texts().size() >= expected.size(); }, 30s)) << texts().size();
  EXPECT_EQ(texts(), expected);
}

}  // namespace
}  // namespace halyx::testing
