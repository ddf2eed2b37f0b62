/*
 * Checks what InitDB leaves behind: the schema objects, write-ahead journaling, a full-text table
 * fed by triggers, and foreign keys that are not enforced. The StoreTest cases work on the
 * database the fixture has already opened, while the last test calls InitDB itself on a path where
 * no directory can be made.
 */
#include "storage/db.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace halyx::storage {
namespace {

TEST_F(StoreTest, SchemaCreatesEveryTableIndexAndTrigger) {
  // Each entry is an sqlite_master type and a name, split at the first space. The check runs one
  // way: an object missing from this list goes unnoticed.
  const char* objects[] = {
      "table messages_index", "table channels", "table channel_members", "table sessions",
      "table compressed_history", "table knowledge_sources", "table wiki_pages", "table wiki_links",
      "table wiki_index", "table wiki_search", "table git_repositories", "table git_commits",
      "index idx_messages_index_session", "index idx_messages_index_time", "index idx_messages_index_from",
      "index idx_channels_name", "index idx_sessions_created_by", "index idx_sessions_channel_id",
      "index idx_sessions_is_active", "index idx_compressed_history_channel", "index idx_knowledge_sources_type",
      "index idx_knowledge_sources_processed", "index idx_knowledge_sources_channel", "index idx_wiki_pages_slug",
      "index idx_wiki_pages_type", "index idx_wiki_pages_category", "index idx_wiki_links_from",
      "index idx_wiki_links_to", "index idx_wiki_index_slug", "index idx_git_commits_repo",
      "index idx_git_commits_hash", "trigger wiki_pages_ai", "trigger wiki_pages_ad", "trigger wiki_pages_au",
  };
  for (std::string o : objects) {
    auto sp = o.find(' ');
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = '" + o.substr(0, sp) + "' AND name = '" +
                    o.substr(sp + 1) + "'"),
              1)
        << o;
  }
  std::string mode;
  ASSERT_TRUE(db->query("PRAGMA journal_mode", {}, [&](const sql::Row& r) -> Status {
    mode = r.textOrEmpty(0);
    return {};
  }));
  EXPECT_EQ(mode, "wal");

  // The full-text table follows wiki_pages through its triggers.
  ASSERT_TRUE(db->exec("INSERT INTO wiki_pages (id, page_type, title, slug, content, file_path) "
                       "VALUES ('p1', 'topic', 'Harbour', 'harbour', 'ships and tides', 'p1.md')"));
  // Only wiki_pages was written, so a hit here means the insert trigger ran. Updates and deletes
  // of pages are not exercised.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_search WHERE wiki_search MATCH 'tides'"), 1);
}

TEST_F(StoreTest, SecondInitKeepsRowsAndForeignKeysStayOff) {
  ASSERT_TRUE(channels->AddMember("#c", "user_1", "Ann", "human"));
  // Foreign keys are declared but not enforced: a session may name a channel that has no row.
  ASSERT_TRUE(sessions->CreateSession("s1", "#nowhere", "t", "user_1"));
  // Opens the same file while the fixture's handle is still open. InitDB must therefore accept
  // existing tables and leave their rows alone.
  auto again = InitDB((dir.path() / "data/halyx.db").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_members"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST(InitDB, FailsWhenTheDirectoryCannotBeMade) {
  // On Linux /sys is a kernel file system where even root cannot make directories, so the result
  // does not depend on who runs the test.
  auto db = InitDB("/sys/halyx-data/halyx.db");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("/sys/halyx-data"), std::string::npos) << db.error().message();
}

}  // namespace
}  // namespace halyx::storage
