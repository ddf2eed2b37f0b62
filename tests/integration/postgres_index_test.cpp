// The index in PostgreSQL against a real server of its own, next to the SQLite index: the same
// operations give the same session lists, renames, deletions, ownership answers, member lists
// and message index rows. Writes made on I/O threads return at once and are seen by every read
// after them, by a second node on the same database too, and wait out a server that is down,
// while reads then fail instead of waiting for it.
#include "storage/pg/pg_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "storage/channel_store.hpp"
#include "storage/db.hpp"
#include "storage/message_store.hpp"
#include "storage/pg/pg_session_contents.hpp"
#include "storage/session_store.hpp"
#include "support/postgres_suite.hpp"
#include "support/process.hpp"

namespace halyx::testing {
namespace {

using storage::ChannelIndex;
using storage::IndexRow;
using storage::MessageIndex;
using storage::SessionIndex;
using storage::SessionInfo;

struct Index {
  ChannelIndex& channels;
  SessionIndex& sessions;
  MessageIndex& messages;
};

// A session as the API shows it, times as whether they are whole seconds (both backends keep
// them so) rather than their values, which differ by the moment each backend was called.
std::string describe(const SessionInfo& s) {
  auto whole = [](text::SysTime t) { return t == std::chrono::floor<std::chrono::seconds>(t); };
  return s.id + " " + s.channelID + " '" + s.title + "' by " + s.createdBy + (s.isActive ? " active" : " closed") +
         " messages=" + std::to_string(s.messageCount) + " summary='" + s.summary + "'" +
         (s.isCompressed ? " compressed" : "") + (s.compressedAt ? " compressed_at" : "") +
         (whole(s.createdAt) ? " created:whole" : " created:fraction") +
         (s.lastActive ? (whole(*s.lastActive) ? " active:whole" : " active:fraction") : " never");
}

// Sorted by id: sessions active in the same second may come in either order.
std::string describe(const Result<std::vector<SessionInfo>>& list) {
  if (!list) return "error: " + list.error().message();
  std::vector<SessionInfo> l = *list;
  std::sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::string out;
  for (const auto& s : l) out += describe(s) + "\n";
  return out;
}

std::string describe(const Result<std::optional<SessionInfo>>& s) {
  if (!s) return "error: " + s.error().message();
  return *s ? describe(**s) : "none";
}

std::string describe(const Status& st) { return st ? "ok" : "error: " + st.error().message(); }

protocol::EnvelopeMessage envelope(const std::string& id, const std::string& session, const std::string& from) {
  protocol::EnvelopeMessage e;
  e.id = id;
  e.channel = "#alice";
  e.sessionID = session;
  e.from = from;
  e.unixMillis = 1'700'000'000'000;
  return e;
}

class PostgresIndexTest : public PostgresSuite {
 protected:
  void SetUp() override {
    database = createTestDatabase("i_");
    ASSERT_FALSE(HasFailure());
    auto pool = storage::openPgDatabase(server->options(database), 2);
    ASSERT_TRUE(pool) << pool.error().message();
    this->pool = *pool;
    pgContents = std::make_unique<storage::PgSessionContents>(this->pool);
    writes = std::make_shared<storage::PgWriteBehind>(this->pool);
    pgChannels = std::make_unique<storage::PgChannelIndex>(this->pool, writes);
    pgSessions = std::make_unique<storage::PgSessionIndex>(this->pool, writes, *pgContents);
    pgMessages = std::make_unique<storage::PgMessageIndex>(this->pool, writes);

    auto opened = storage::InitDB((dir.path() / "data/halyx.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    files = std::make_unique<storage::FileStore>((dir.path() / "data").string());
    channels = std::make_unique<storage::ChannelStore>(db);
    sessions = std::make_unique<storage::SessionStore>(db, *files);
    messages = std::make_unique<storage::MessageStore>(db);
  }

  std::vector<Index> both() {
    return {{*channels, *sessions, *messages}, {*pgChannels, *pgSessions, *pgMessages}};
  }

  // The same answer from both backends, as described.
  template <class F>
  void expectSame(const char* what, F ask) {
    auto fromSqlite = describe(ask(Index{*channels, *sessions, *messages}));
    auto fromPg = describe(ask(Index{*pgChannels, *pgSessions, *pgMessages}));
    EXPECT_EQ(fromSqlite, fromPg) << what;
  }

  std::string database;
  storage::PgPool pool;
  std::unique_ptr<storage::PgSessionContents> pgContents;
  std::shared_ptr<storage::PgWriteBehind> writes;
  std::unique_ptr<storage::PgChannelIndex> pgChannels;
  std::unique_ptr<storage::PgSessionIndex> pgSessions;
  std::unique_ptr<storage::PgMessageIndex> pgMessages;

  TempDir dir;
  storage::DB db;
  std::unique_ptr<storage::FileStore> files;
  std::unique_ptr<storage::ChannelStore> channels;
  std::unique_ptr<storage::SessionStore> sessions;
  std::unique_ptr<storage::MessageStore> messages;
};

TEST_F(PostgresIndexTest, BothBackendsAnswerTheSessionListRenameDeleteAndOwnershipAlike) {
  const auto m1 = envelope("m1", "s1", "alice"), m2 = envelope("m2", "s1", "agent_helper"),
             notice = envelope("m3", "s1", "alice"), again = envelope("m1", "s1", "alice"),
             m4 = envelope("m4", "s2", "alice");
  const std::string preview = "hello";
  for (Index ix : both()) {
    ASSERT_TRUE(ix.channels.AddMember("#alice", "alice", "Alice", "human"));
    ASSERT_TRUE(ix.channels.AddMembers({{"#alice", "agent_helper", "Helper", "agent"},
                                        {"#alice", "agent_another", "Another", "agent"}}));
    ASSERT_TRUE(ix.channels.AddMember("#alice", "alice", "Alice B.", "human"));  // replaces the row
    ASSERT_TRUE(ix.channels.RemoveMember("#alice", "agent_another"));
    for (const char* s : {"s1", "s2"}) ASSERT_TRUE(ix.sessions.CreateSession(s, "#alice", "New Chat", "alice"));
    ASSERT_TRUE(ix.sessions.CreateSession("s3", "#bob", "New Chat", "bob"));
    // Sessions made within one second: listed in the order they were made.
    for (int i = 150; i > 0; --i)
      ASSERT_TRUE(ix.sessions.CreateSession("c" + std::to_string(i * 7 % 151), "#carol", "New Chat", "carol"));
    for (int i = 0; i < 150; i += 3) ASSERT_TRUE(ix.sessions.UpdateSessionTitle("c" + std::to_string(i), "Titled"));
    // Two batches of one commit: a message, a reply, a row that does not count, and the first
    // message again (refused, losing no other row).
    std::vector<IndexRow> first{{&m1, &preview, true, {}}, {&m2, &preview, true, {}}};
    std::vector<IndexRow> second{{&notice, &preview, false, {}}, {&again, &preview, true, {}}};
    std::vector<std::vector<IndexRow>*> batches{&first, &second};
    ix.messages.WriteRecorded(batches, &ix.sessions);
    std::string outcomes;
    for (auto* b : batches)
      for (const auto& r : *b) outcomes += r.result ? "written " : "refused ";
    EXPECT_EQ(outcomes, "written written written refused ");
    ASSERT_TRUE(ix.sessions.UpdateSessionTitle("s2", "Renamed chat"));
  }
  expectSame("alice's sessions", [](Index ix) { return ix.sessions.GetUserSessions("alice", 50); });
  expectSame("bob's sessions", [](Index ix) { return ix.sessions.GetUserSessions("bob", 50); });
  expectSame("sessions of one second", [](Index ix) { return ix.sessions.GetUserSessions("carol", 50); });
  expectSame("all of them", [](Index ix) { return ix.sessions.GetUserSessions("carol", 500); });
  expectSame("the channel's sessions", [](Index ix) { return ix.sessions.GetChannelSessions("#alice", 50); });
  expectSame("one session (its owner)", [](Index ix) { return ix.sessions.GetSession("s2"); });
  expectSame("routing's view", [](Index ix) { return ix.sessions.RoutingSession("s2"); });
  expectSame("an unknown session", [](Index ix) { return ix.sessions.GetSession("nope"); });
  expectSame("deleting another's", [](Index ix) { return ix.sessions.DeleteSession("s3"); });
  expectSame("deleted", [](Index ix) { return ix.sessions.GetSession("s3"); });
  expectSame("deleting it again", [](Index ix) { return ix.sessions.DeleteSession("s3"); });
  expectSame("bob's sessions after", [](Index ix) { return ix.sessions.GetUserSessions("bob", 50); });
  for (Index ix : both()) {
    EXPECT_TRUE(*ix.messages.HasMessageIndex("m2"));
    EXPECT_FALSE(*ix.messages.HasMessageIndex("m4"));
    auto members = ix.channels.GetMembers("#alice");
    ASSERT_TRUE(members);
    std::string list;
    for (const auto& m : *members) list += m.participantID + ":" + m.username + ":" + m.kind + " ";
    EXPECT_EQ(list, "agent_helper:Helper:agent alice:Alice B.:human ");
    auto channel = ix.channels.GetChannelByID("#alice");
    ASSERT_TRUE(channel && *channel);
    EXPECT_EQ((*channel)->name, "#alice");
    auto of = ix.channels.GetUserChannels("alice");
    ASSERT_TRUE(of);
    ASSERT_EQ(of->size(), 1u);
  }

  // A session active a second later comes first in both lists.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (Index ix : both()) {
    std::vector<IndexRow> rows{{&m4, &preview, true, {}}};
    std::vector<std::vector<IndexRow>*> batches{&rows};
    ASSERT_TRUE(ix.messages.WriteRecorded(batches, &ix.sessions));
    auto list = ix.sessions.GetUserSessions("alice", 50);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->front().id, "s2");
  }
  expectSame("alice's sessions later", [](Index ix) { return ix.sessions.GetUserSessions("alice", 50); });
}

TEST_F(PostgresIndexTest, WritesFromIoThreadsAreSeenByLaterReadsHereAndOnAnotherNode) {
  // Another node on the same database, with its own queue and memory.
  auto otherWrites = std::make_shared<storage::PgWriteBehind>(pool);
  storage::PgSessionIndex other(pool, otherWrites, *pgContents);
  storage::PgChannelIndex otherChannels(pool, otherWrites);

  ASSERT_TRUE(pgChannels->AddMember("#alice", "alice", "Alice", "human"));
  ASSERT_TRUE(pgSessions->CreateSession("s1", "#alice", "New Chat", "alice"));
  ASSERT_TRUE(pgSessions->UpdateSessionTitle("s1", "First words"));
  // Routing reads what this node wrote without waiting for the queue.
  auto routed = pgSessions->RoutingSession("s1");
  ASSERT_TRUE(routed && *routed);
  EXPECT_EQ((*routed)->title, "First words");

  auto mine = pgSessions->GetUserSessions("alice", 50);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].title, "First words");
  // The reads above drained this node's queue: the other node finds the rows.
  auto theirs = other.RoutingSession("s1");
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ((*theirs)->channelID, "#alice");
  EXPECT_EQ((*theirs)->title, "First words");
  auto members = otherChannels.GetMembers("#alice");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].username, "Alice");
}

TEST_F(PostgresIndexTest, WritesWaitForAServerThatIsDownAndNoneIsLost) {
  // The test's server commits without waiting for its log: the schema is made durable before
  // the crash.
  ASSERT_TRUE(pool->run("CHECKPOINT"));
  server->stop();
  // Returns at once: the hub's I/O thread does not wait for the server.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(pgSessions->CreateSession("s1", "#alice", "New Chat", "alice"));
  ASSERT_TRUE(pgSessions->UpdateSessionTitle("s1", "Kept"));
  ASSERT_TRUE(pgChannels->AddMember("#alice", "alice", "Alice", "human"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  // A read meanwhile fails after a while rather than hold its thread until the server is back.
  auto meanwhile = pgSessions->GetUserSessions("alice", 50);
  EXPECT_FALSE(meanwhile);
  ASSERT_TRUE(server->start()) << server->failure();
  // The server takes a moment to accept connections again after it starts.
  for (int i = 0; i < 100 && !pool->run("SELECT 1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto list = pgSessions->GetUserSessions("alice", 50);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "Kept");
  auto of = pgChannels->GetUserChannels("alice");
  ASSERT_TRUE(of) << of.error().message();
  EXPECT_EQ(of->size(), 1u);
}

}  // namespace
}  // namespace halyx::testing
