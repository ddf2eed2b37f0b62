/*
 * Checks SessionStore: the order and limit of session lists, updates to a single row, and
 * deletion, which covers both the database row and the session file. Times are set directly with
 * SQL where the order matters, because sessions created in a quick loop would be too close
 * together to tell apart.
 */
#include "storage/session_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "store_fixture.hpp"

namespace halyx::storage {
namespace {

TEST_F(StoreTest, SessionsAreListedMostRecentlyActiveFirst) {
  // 105 sessions against a limit of 100 below, so the limit has to cut some off.
  for (int i = 0; i < 105; ++i)
    ASSERT_TRUE(sessions->CreateSession("s" + std::to_string(i), "#c", "t", "user_1"));
  ASSERT_TRUE(sessions->CreateSession("other", "#c", "t", "user_2"));
  // Spread the activity: s0 newest, s1 and s2 share a second (created_at decides), s3 never active.
  ASSERT_TRUE(db->exec("UPDATE sessions SET last_active = '2020-01-01 00:00:00', created_at = '2020-01-01 00:00:00'"));
  ASSERT_TRUE(db->exec("UPDATE sessions SET last_active = '2030-01-01 00:00:00' WHERE id = 's0'"));
  ASSERT_TRUE(db->exec("UPDATE sessions SET last_active = '2029-01-01 00:00:00' WHERE id IN ('s1', 's2')"));
  // s1 keeps the creation time of 2020, so s2 with 2021 comes before it although both were last
  // active at the same moment.
  ASSERT_TRUE(db->exec("UPDATE sessions SET created_at = '2021-01-01 00:00:00' WHERE id = 's2'"));
  ASSERT_TRUE(db->exec("UPDATE sessions SET last_active = NULL WHERE id = 's3'"));

  auto list = sessions->GetUserSessions("user_1", 100);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ((*list)[0].id, "s0");
  EXPECT_EQ((*list)[1].id, "s2");
  EXPECT_EQ((*list)[2].id, "s1");
  for (const auto& s : *list) EXPECT_NE(s.id, "s3");  // NULL activity sorts last, beyond the limit
  // The channel has 105 + 1 = 106 sessions, all within the limit of 200, so the one without
  // activity shows up at the very end.
  auto all = sessions->GetChannelSessions("#c", 200);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->back().id, "s3");
}

TEST_F(StoreTest, SessionUpdatesAndCompression) {
  ASSERT_TRUE(sessions->CreateSession("s1", "#c", "新会话", "user_1"));
  EXPECT_FALSE(sessions->CreateSession("s1", "#c", "again", "user_1"));  // primary key
  ASSERT_TRUE(sessions->UpdateSessionTitle("s1", "Hello"));
  ASSERT_TRUE(sessions->IncrementMessageCount("s1"));
  ASSERT_TRUE(sessions->IncrementMessageCount("s1"));
  ASSERT_TRUE(sessions->UpdateSessionActivity("s1"));
  ASSERT_TRUE(sessions->UpdateSessionTitle("missing", "x"));  // no row: nothing, no error

  // One second of slack allows for a stored time cut to whole seconds: a call at 10.7 stored as 10
  // is still later than 9.7.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(sessions->UpdateSessionCompression("s1"));
  auto s = sessions->GetSession("s1");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->title, "Hello");
  EXPECT_EQ((*s)->messageCount, 2);
  EXPECT_TRUE((*s)->isActive);
  EXPECT_TRUE((*s)->isCompressed);
  ASSERT_TRUE((*s)->compressedAt);
  EXPECT_GT(*(*s)->compressedAt, before);
  auto listed = sessions->GetUserSessions("user_1", 10);
  EXPECT_FALSE((*listed)[0].isCompressed);  // the list reads no compression columns

  ASSERT_TRUE(sessions->CloseSession("s1"));
  EXPECT_FALSE(*sessions->GetActiveSession("#c"));
  // A missing row is a successful result holding nothing. The next check is the same for a session
  // that exists, since CreateSession makes no channel row.
  EXPECT_FALSE(*sessions->GetSession("missing"));
  EXPECT_FALSE(*sessions->GetChannelBySession("s1"));  // no channel row for #c
}

TEST_F(StoreTest, DeleteSessionRemovesRowAndFile) {
  ASSERT_TRUE(sessions->CreateSession("s1", "#c", "t", "user_1"));
  ASSERT_TRUE(files->AppendMessageToSession("#c", "s1", llm::Message::text("user", "hi")));
  ASSERT_TRUE(files->SessionFileExists("#c", "s1"));
  ASSERT_TRUE(sessions->DeleteSession("s1"));
  EXPECT_FALSE(files->SessionFileExists("#c", "s1"));
  EXPECT_FALSE(*sessions->GetSession("s1"));

  // Unlike a title update, deleting an unknown session is an error. Only the id is passed, so the
  // row is needed to learn which channel's file to remove.
  auto missing = sessions->DeleteSession("s1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sql: no rows in result set");

  // A session whose ids lead outside data/messages loses its row; nothing outside is touched.
  dir.write("data/victim.json", "keep");
  // From data/messages/#c, this id would lead to data/victim.json. The file store refuses such a
  // name, and that refusal must not keep the row from being deleted.
  ASSERT_TRUE(sessions->CreateSession("../../victim", "#c", "t", "user_1"));
  ASSERT_TRUE(sessions->DeleteSession("../../victim"));
  EXPECT_EQ(dir.read("data/victim.json"), "keep");
}

}  // namespace
}  // namespace halyx::storage
