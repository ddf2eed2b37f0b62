// The PostgreSQL layer against a real server of its own: the schema's migrations under nodes
// that start together, the pool under concurrent use and a lost connection, and the envelope
// id that keeps a message from being stored twice.
#include "platform/pg/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/pg/error.hpp"
#include "platform/pg/migrations.hpp"
#include "storage/pg/pg_database.hpp"
#include "storage/pg/pg_session_rows.hpp"
#include "support/postgres_suite.hpp"
#include "support/process.hpp"

namespace halyx::testing {
namespace {

class PostgresTest : public PostgresSuite {
 protected:
  void SetUp() override {
    database = createTestDatabase("t_");
    ASSERT_FALSE(HasFailure());
  }
  storage::PgPool open(int size = 4) {
    auto pool = storage::openPgDatabase(server->options(database), size);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().message());
    return pool ? *pool : nullptr;
  }
  int64_t count(pg::Pool& pool, const std::string& sql) {
    auto r = pool.run(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->integer(0, 0) : -1;
  }
  // The server's configuration naming this test's database, its password from the environment.
  std::string config() const {
    return "database:\n  url: \"" + server->url(database) + "?sslmode=disable\"\n  pool: 2\n"
           "  password: \"${HALYX_TEST_PG_PASSWORD}\"\n";
  }

  std::string database;
};

TEST_F(PostgresTest, MigrationsApplyOnceWhenTwoProcessesStartTogether) {
  ::setenv("HALYX_TEST_PG_PASSWORD", PostgresServer::kPassword, 1);
  TempDir a, b;
  a.write("halyx.yaml", config());
  b.write("halyx.yaml", config());
  // Each export first brings the schema up to date; both start at once.
  Process first(HALYX_BINARY, {"-c", "halyx.yaml", "export", "--to", "out"}, a.path());
  Process second(HALYX_BINARY, {"-c", "halyx.yaml", "export", "--to", "out"}, b.path());
  EXPECT_EQ(first.wait(std::chrono::seconds(60)), 0) << first.err();
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0) << second.err();
  EXPECT_NE(first.out().find("exported 0 sessions"), std::string::npos) << first.out();

  auto pool = open();
  ASSERT_TRUE(pool);
  auto migrations = storage::schemaMigrations();
  ASSERT_TRUE(migrations);
  ASSERT_FALSE(migrations->empty());
  EXPECT_EQ(migrations->front().name, "0001_init");
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM schema_migrations"), static_cast<int64_t>(migrations->size()));
  // Again: nothing left to apply.
  auto again = pg::applyMigrations(*pool, *migrations);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->version, migrations->back().version);

  // A script changed after it was applied is refused; a new one is applied once.
  std::vector<pg::Migration> changed = *migrations;
  std::string edited = std::string(changed.front().sql) + "\n-- edited\n";
  changed.front().sql = edited;
  auto refused = pg::applyMigrations(*pool, changed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("0001_init was changed after it was applied"), std::string::npos);
  std::vector<pg::Migration> more = *migrations;
  more.push_back({9999, "9999_extra", "CREATE TABLE extra (id bigint)"});
  auto applied = pg::applyMigrations(*pool, more);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->applied, std::vector<std::string>{"9999_extra"});
  EXPECT_EQ(applied->version, 9999);
}

TEST_F(PostgresTest, PoolServesManyThreadsWithinItsSizeAndRecoversLostConnections) {
  auto pool = open(3);
  ASSERT_TRUE(pool);
  constexpr int kThreads = 12, kEach = 40;
  std::atomic<int> failures{0};
  std::atomic<int> mostOpen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // A transaction of two statements, the second seeing the first.
        Status st = pool->transaction([&](pg::Connection& c) -> Status {
          auto ins = c.run("INSERT INTO uploads (name, body, modified_at) VALUES ($1, $2, $3)",
                           {std::string_view(id), pg::Bytes{std::string_view("\0x\xff", 3)}, int64_t{i}});
          if (!ins) return fail(ins.error());
          auto seen = c.run("SELECT octet_length(body) FROM uploads WHERE name = $1", {std::string_view(id)});
          if (!seen) return fail(seen.error());
          if (seen->integer(0, 0) != 3) return fail("row not seen inside its transaction");
          return {};
        });
        if (!st) failures++;
        int open = pool->openCount();
        int prev = mostOpen.load();
        while (open > prev && !mostOpen.compare_exchange_weak(prev, open)) {
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(mostOpen.load(), 3);
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM uploads"), kThreads * kEach);
  auto bytes = pool->run("SELECT body FROM uploads LIMIT 1");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes->bytes(0, 0), std::string("\0x\xff", 3));

  // A failed transaction leaves nothing behind.
  Status rolledBack = pool->transaction([&](pg::Connection& c) -> Status {
    if (auto r = c.run("DELETE FROM uploads"); !r) return fail(r.error());
    return fail("give up");
  });
  EXPECT_FALSE(rolledBack);
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM uploads"), kThreads * kEach);

  // The server ends every connection of the pool (a restart, a failover): the calls that
  // find theirs gone fail as connection errors, and the pool makes new ones.
  auto other = pg::Pool::open(server->options(database), 1);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  int lost = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = pool->run("SELECT 1");
    if (!r) {
      EXPECT_TRUE(pg::isConnectionError(r.error())) << r.error().message();
      ++lost;
    }
  }
  EXPECT_GE(lost, 1);
  EXPECT_TRUE(waitUntil([&] { return pool->run("SELECT count(*) FROM uploads").has_value(); }));
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM uploads"), kThreads * kEach);
}

TEST_F(PostgresTest, AMessageIsStoredOnceUnderItsEnvelopeId) {
  auto pool = open();
  ASSERT_TRUE(pool);
  auto reply = llm::Message::text("assistant", "the answer", 1700000000);
  std::vector<bool> stored;
  Status st = pool->withConnection([&](pg::Connection& c) -> Status {
    for (const char* envelope : {"env-1", "env-1", "env-2"}) {
      auto r = storage::appendSessionMessage(c, "#user_1", "s1", reply, envelope);
      if (!r) return fail(r.error());
      stored.push_back(*r);
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(stored, (std::vector<bool>{true, false, true}));

  // Delivered again after a takeover, by any writer: the key itself refuses the second row.
  auto dup = pool->run("INSERT INTO session_messages (channel_id, session_id, envelope_id, body) "
                       "VALUES ('#user_1', 's1', 'env-1', '{}')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(pg::isUniqueViolation(dup.error())) << dup.error().message();

  Result<std::optional<storage::SessionFile>> doc = fail("not read");
  ASSERT_TRUE(pool->withConnection([&](pg::Connection& c) -> Status {
    doc = storage::loadSessionDocument(c, "#user_1", "s1");
    return {};
  }));
  ASSERT_TRUE(doc && *doc) << (doc ? "no document" : doc.error().message());
  ASSERT_EQ((*doc)->messages.size(), 2u);
  EXPECT_EQ((*doc)->messages[0], reply);
  EXPECT_EQ((*doc)->channelID, "#user_1");
}

}  // namespace
}  // namespace halyx::testing
