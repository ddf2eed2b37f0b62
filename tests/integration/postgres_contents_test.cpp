// Sessions' contents in PostgreSQL against a real server of its own: the same appends and
// compressions give both readers' views exactly as the session files do, and a message
// delivered again after a takeover (another recording thread, another node) is stored once.
#include "storage/pg/pg_session_contents.hpp"

#include <gtest/gtest.h>

#include "storage/session_contents.hpp"
#include "support/postgres_suite.hpp"
#include "support/process.hpp"

namespace halyx::testing {
namespace {

using storage::MessagesView;
using storage::SessionContents;

class PostgresContentsTest : public PostgresSuite {
 protected:
  void SetUp() override {
    std::string database = createTestDatabase("c_");
    ASSERT_FALSE(HasFailure());
    auto pool = storage::openPgDatabase(server->options(database), 2);
    ASSERT_TRUE(pool) << pool.error().message();
    pgContents = std::make_unique<storage::PgSessionContents>(*pool);
    files = std::make_unique<storage::FileStore>((dir.path() / "data").string());
    fileContents = std::make_unique<storage::FileSessionContents>(*files);
  }

  // Every message of a view as the wire encodes it, and whether it says compressed.
  static std::string describe(const Result<MessagesView>& v) {
    if (!v) return "error: " + v.error().message();
    std::string out = v->compressed ? "compressed\n" : "plain\n";
    for (const auto& m : v->messages) out += llm::encodeMessage(m) + "\n";
    return out;
  }

  static void append(SessionContents& contents, const std::string& session,
                     const std::vector<std::pair<std::string, std::string>>& messages) {
    auto a = contents.appender();
    int64_t t = 1'700'000'000;
    for (const auto& [id, text] : messages)
      ASSERT_TRUE(a->append("#alice", session, llm::Message::text(id.starts_with("a") ? "assistant" : "user", text, t++),
                            storage::Repeat::No, id));
    for (const auto& [key, outcome] : a->commit()) ASSERT_TRUE(outcome.status) << key << ": " << outcome.status.error().message();
  }

  TempDir dir;
  std::unique_ptr<storage::FileStore> files;
  std::unique_ptr<storage::FileSessionContents> fileContents;
  std::unique_ptr<storage::PgSessionContents> pgContents;
};

TEST_F(PostgresContentsTest, BothBackendsGiveTheSameViewsThroughAppendsAndCompressions) {
  std::vector<std::pair<std::string, std::string>> first{
      {"u1", "hello"}, {"a1", "hi there"}, {"u2", "quotes \" and <tags> & 中文"}, {"a2", "line\nbreak"}};
  std::vector<std::pair<std::string, std::string>> second{{"u3", "after the summary"}, {"a3", "ok"}};
  for (SessionContents* c : {static_cast<SessionContents*>(fileContents.get()),
                             static_cast<SessionContents*>(pgContents.get())}) {
    append(*c, "s1", first);
    ASSERT_TRUE(c->compress("#alice", "s1", "they greeted", 2, {}));
    append(*c, "s1", second);
    ASSERT_TRUE(c->compress("#alice", "s1", "and went on", 5, {}));
  }
  EXPECT_EQ(describe(pgContents->llmReadyMessages("#alice", "s1")),
            describe(fileContents->llmReadyMessages("#alice", "s1")));
  EXPECT_EQ(describe(pgContents->userVisibleMessages("#alice", "s1")),
            describe(fileContents->userVisibleMessages("#alice", "s1")));
  auto pgDoc = pgContents->load("#alice", "s1");
  auto fileDoc = fileContents->load("#alice", "s1");
  ASSERT_TRUE(pgDoc && fileDoc);
  EXPECT_EQ(pgDoc->messages.size(), fileDoc->messages.size());
  EXPECT_EQ(pgDoc->compressionBoundaries.size(), 2u);
  EXPECT_EQ(pgDoc->compressionBoundaries.back().summaryIndex, fileDoc->compressionBoundaries.back().summaryIndex);

  // A session never recorded is an error to both readers, and so is a compression of it.
  EXPECT_FALSE(pgContents->llmReadyMessages("#alice", "none"));
  EXPECT_FALSE(fileContents->llmReadyMessages("#alice", "none"));
  EXPECT_FALSE(pgContents->compress("#alice", "none", "x", 0, {}));

  // Removed, the session is gone from both and its removal again is no error.
  for (SessionContents* c : {static_cast<SessionContents*>(fileContents.get()),
                             static_cast<SessionContents*>(pgContents.get())}) {
    c->remove("#alice", "s1");
    EXPECT_FALSE(c->load("#alice", "s1"));
    EXPECT_EQ(c->bytesOf("#alice", "s1"), 0);
    c->remove("#alice", "s1");
  }
}

TEST_F(PostgresContentsTest, AMessageDeliveredAgainByAnotherRecorderIsStoredOnce) {
  append(*pgContents, "s1", {{"u1", "one"}, {"u2", "two"}});
  // The next holder of the session is handed the last of those again, with a new one.
  append(*pgContents, "s1", {{"u2", "two"}, {"u3", "three"}});
  // And within one batch, the same envelope twice.
  append(*pgContents, "s1", {{"u4", "four"}, {"u4", "four"}});
  auto view = pgContents->userVisibleMessages("#alice", "s1");
  ASSERT_TRUE(view) << view.error().message();
  std::vector<std::string> texts;
  for (const auto& m : view->messages) texts.push_back(m.textContent());
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_GT(pgContents->bytesOf("#alice", "s1"), 0);
}

TEST_F(PostgresContentsTest, NamesThatAreNotOnePathComponentAreRefusedAsByTheFiles) {
  for (const char* session : {"../x", "a/b", ".."}) {
    EXPECT_FALSE(pgContents->appender()->append("#alice", session, llm::Message::text("user", "x", 1))) << session;
    EXPECT_FALSE(fileContents->appender()->append("#alice", session, llm::Message::text("user", "x", 1))) << session;
  }
}

}  // namespace
}  // namespace halyx::testing
