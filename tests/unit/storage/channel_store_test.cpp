#include "storage/channel_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "store_fixture.hpp"

namespace halyx::storage {
namespace {

TEST_F(StoreTest, AddMembersWritesAllRowsInOneTransactionOrNone) {
  ASSERT_TRUE(channels->GetMembers("#a"));  // cached empty: the write must drop it
  std::vector<ChannelStore::NewMember> rows{{"#a", "agent_1", "A", "agent"}, {"#b", "agent_1", "A", "agent"},
                                            {"#a", "agent_2", "B", "agent"}};
  ASSERT_TRUE(channels->AddMembers(rows));
  EXPECT_EQ(channels->GetMembers("#a")->size(), 2u);
  EXPECT_EQ(channels->GetMembers("#b")->size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 2);

  // A failing row (the member table gone) leaves none of the batch behind.
  ASSERT_TRUE(db->exec("ALTER TABLE channel_members RENAME TO channel_members_old"));
  ASSERT_TRUE(db->exec("CREATE TABLE channel_members (channel_id TEXT CHECK (channel_id != '#bad'), participant_id "
                       "TEXT, username TEXT, kind TEXT, joined_at DATETIME, PRIMARY KEY (channel_id, participant_id))"));
  EXPECT_FALSE(channels->AddMembers({{"#c", "agent_3", "C", "agent"}, {"#bad", "agent_3", "C", "agent"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE id IN ('#c', '#bad')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_members"), 0);
}

TEST_F(StoreTest, AddMemberCreatesTheChannelAndReplacesTheMember) {
  ASSERT_TRUE(channels->AddMember("#general", "user_2", "Bo", "human"));
  auto channel = channels->GetChannelByID("#general");
  ASSERT_TRUE(channel && *channel);
  EXPECT_EQ((*channel)->name, "#general");
  EXPECT_FALSE((*channel)->lastActive);

  auto first = channels->GetMembers("#general");
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(channels->AddMember("#general", "user_2", "Bob", "human"));
  ASSERT_TRUE(channels->AddMember("#general", "agent_00ff", "Assistant", "agent"));
  auto members = channels->GetMembers("#general");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].participantID, "agent_00ff");  // primary-key order
  EXPECT_EQ((*members)[1].username, "Bob");
  EXPECT_GT((*members)[1].joinedAt, (*first)[0].joinedAt);

  ASSERT_TRUE(channels->RemoveMember("#general", "agent_00ff"));
  ASSERT_TRUE(channels->RemoveMember("#general", "agent_00ff"));  // nothing left: no error
  ASSERT_TRUE(channels->RemoveMember("#general", "user_2"));
  EXPECT_TRUE(channels->GetMembers("#general")->empty());
}

TEST_F(StoreTest, ChannelEdgeCases) {
  ASSERT_TRUE(channels->CreateChannel("a", "shared"));
  ASSERT_TRUE(channels->CreateChannel("a", "other"));  // id taken: ignored
  ASSERT_TRUE(channels->CreateChannel("b", "shared"));  // name taken: ignored
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 1);
  EXPECT_FALSE(*channels->GetChannelByID("b"));
  EXPECT_TRUE(*channels->ChannelExists("a"));
  EXPECT_FALSE(*channels->ChannelExists("b"));

  // A kind outside human/agent fails on the check; the channel row made first stays.
  auto bad = channels->AddMember("#x", "user_1", "Ann", "robot");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("CHECK constraint failed"), std::string::npos) << bad.error().message();
  EXPECT_TRUE(*channels->ChannelExists("#x"));

  ASSERT_TRUE(channels->AddMember("#y", "user_1", "Ann", "human"));
  ASSERT_TRUE(db->exec("UPDATE channels SET last_active = '2030-01-01 00:00:00' WHERE id = '#y'"));
  auto mine = channels->GetUserChannels("user_1");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);  // the failed join left no member row in #x
  EXPECT_EQ((*mine)[0].id, "#y");

  // A time text that fits no read form fails the read.
  ASSERT_TRUE(db->exec("UPDATE channel_members SET joined_at = 'soon'"));
  EXPECT_FALSE(channels->GetMembers("#y"));
}

}  // namespace
}  // namespace halyx::storage
