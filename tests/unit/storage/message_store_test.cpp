/*
 * Checks the message index, the history reads and the compressed summaries of MessageStore, mostly
 * by saving through the store and then counting rows with SQL. The role in an index row is not
 * passed in but derived from the sender, which the first test covers on its own.
 */
#include "storage/message_store.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace halyx::storage {
namespace {

protocol::EnvelopeMessage envelope(std::string id, std::string from, std::string session = "s1") {
  protocol::EnvelopeMessage e;
  e.id = std::move(id);
  e.channel = "#c";
  e.sessionID = std::move(session);
  e.from = std::move(from);
  e.unixMillis = 1700000000123;
  return e;
}

TEST(MessageStore, RoleComesFromTheSender) {
  struct Case {
    // The separator decides: "agent_" and "agent-" give assistant, while "agentX" and an empty
    // sender fall back to user.
    std::string from, role;
  } cases[] = {{"agent_9f86d081884c7d65", "assistant"}, {"agent-x", "assistant"}, {"user_7", "user"},
               {"secretary", "user"}, {"agentX", "user"}, {"", "user"}};
  for (const auto& c : cases) EXPECT_EQ(roleOfSender(c.from), c.role) << c.from;
}

TEST_F(StoreTest, IndexRows) {
  ASSERT_TRUE(messages->SaveMessageIndex(envelope("m1", "agent_00ff"), "preview"));
  ASSERT_TRUE(messages->SaveMessageIndex(envelope("m2", "user_1", ""), ""));
  // A repeated id is an error, not a replacement. The count below still finds the role and preview
  // of the first save.
  auto dup = messages->SaveMessageIndex(envelope("m1", "user_1"), "other");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index WHERE id = 'm1' AND role = 'assistant' AND "
                  "content_preview = 'preview' AND unix_millis = 1700000000123"),
            1);
  // An absent session is stored as an empty string. A NULL would not match this comparison.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index WHERE id = 'm2' AND session_id = ''"), 1);
}

TEST_F(StoreTest, HistoryReadsFailWithoutTheMessagesTable) {
  // The schema has messages_index but no messages table, and SQLite's own error text comes through
  // unchanged.
  auto h = messages->GetSessionHistory("", "#c", 50);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "no such table: messages");
  EXPECT_FALSE(messages->GetChannelHistory("#c", 50));
}

TEST_F(StoreTest, CompressedHistoryNewestFirst) {
  // No summary yet is a successful result holding nothing, not an error.
  EXPECT_FALSE(*messages->GetLatestCompressedHistory("#c"));
  ASSERT_TRUE(messages->SaveCompressedHistory("#c", "first", 2, 10));
  // Backdating the first summary keeps the order from depending on two saves that may fall within
  // the same second.
  ASSERT_TRUE(db->exec("UPDATE compressed_history SET compressed_at = '2024-05-01 10:00:00'"));
  ASSERT_TRUE(messages->SaveCompressedHistory("#c", "second", 3, 20));
  auto latest = messages->GetLatestCompressedHistory("#c");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->summary, "second");
  EXPECT_EQ((*latest)->originalMessageCount, 20);
  auto list = messages->GetCompressedHistoryList("#c", 10);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].compressedAt, "2024-05-01T10:00:00Z");
  EXPECT_EQ((*list)[1].recentMessagesCount, 2);
}

}  // namespace
}  // namespace halyx::storage
