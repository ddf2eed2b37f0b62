/*
 * Exercises FileStore on real files: session files holding a conversation as JSON, and streaming
 * fragments kept one per file under parts/<session> until they are assembled. The tests go through
 * the store's methods and then read the directory directly, so they pin the layout on disk as well
 * as the returned values. Later tests put the store under load from several threads and kill a
 * writing process, to show that updates are neither lost nor left half written. One of them also
 * loads the database stores.
 */
#include "storage/file_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store_fixture.hpp"

namespace halyx::storage {
namespace {

namespace fs = std::filesystem;
using llm::Message;
using ::testing::HasSubstr;

TEST_F(StoreTest, NamesThatAreNotOnePathComponentTouchNoFile) {
  // Another user's conversation, which no hostile name may reach.
  ASSERT_TRUE(files->AppendMessageToSession("#user_43", "s1", Message::text("user", "mine")));
  ASSERT_TRUE(files->SaveStreamingFragment("#user_43", "s1", 0, "piece", 0));
  std::string before = dir.read("data/messages/#user_43/s1.json");
  // Covers the parent and current directory, both kinds of separator, control characters and a
  // name one past the limit of 128. The embedded NUL needs the explicit length 3, since the
  // literal would otherwise end after "a".
  const std::string hostile[] = {"..", ".", "../../#user_43", "../#user_43/x", "a/b", "a\\b", std::string("a\0b", 3),
                                 "line\nbreak", "tab\t", "\x7f", std::string(129, 'x')};
  // Channel and session both become path components, so each name is tried in both places.
  for (const auto& name : hostile) {
    // PrintToString escapes control characters, which keeps a failure for the NUL or newline name
    // readable.
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_FALSE(files->AppendMessageToSession("#user_42", name, Message::text("user", "x")));
    EXPECT_FALSE(files->AppendMessageToSession(name, "s1", Message::text("user", "x")));
    EXPECT_FALSE(files->LoadSessionFile(name, "s1"));
    EXPECT_FALSE(files->SaveStreamingFragment("#user_42", name, 0, "", 0));
    EXPECT_FALSE(files->SaveStreamingFragment(name, "s1", 0, "", 0));
    EXPECT_FALSE(files->DeleteStreamingFragments("#user_42", name));
    EXPECT_FALSE(files->DeleteStreamingFragments(name, "s1"));
    EXPECT_FALSE(files->DeleteSessionFile(name, "s1"));
    EXPECT_FALSE(files->DeleteSessionFile("#user_43", name));
  }
  // Without a session, fragments would be every session's: refused too.
  EXPECT_FALSE(files->SaveStreamingFragment("#user_43", "", 0, "x", 0));
  EXPECT_FALSE(files->DeleteStreamingFragments("#user_43", ""));
  EXPECT_FALSE(files->AppendMessageToSession("", "s1", Message::text("user", "x")));

  EXPECT_EQ(dir.read("data/messages/#user_43/s1.json"), before);
  EXPECT_EQ(dir.read("data/messages/#user_43/parts/s1/0000.json"), "piece");
  // "#user_42" is itself a valid channel, so its absence shows that a bad session name is refused
  // before the channel directory is made.
  EXPECT_FALSE(fs::exists(dir.path() / "data/messages/#user_42"));
  // The longest allowed name and names with dots inside are fine.
  EXPECT_TRUE(files->AppendMessageToSession("#user_42", std::string(128, 'x'), Message::text("user", "x")));
  // Leading dots are fine as long as the whole name is not "." or "..".
  EXPECT_EQ(*files->sessionFilePath("#c", "..b"), messagesDir() + "/#c/..b.json");
}

TEST_F(StoreTest, DirectoriesAre0755WhateverTheUmask) {
  // With this umask a plain mkdir of 0755 would give 0755 & ~077 = 0700, so the store has to set
  // the mode itself. The umask belongs to the whole process and is put back before the first
  // assertion, because a failing ASSERT returns at once and would leave it to later tests.
  mode_t old = ::umask(077);
  auto st = files->AppendMessageToSession("#c", "s1", Message::text("user", "hi"));
  ::umask(old);
  ASSERT_TRUE(st);
  for (const char* d : {"data/messages", "data/messages/#c"}) {
    struct stat info;
    ASSERT_EQ(::stat((dir.path() / d).c_str(), &info), 0) << d;
    EXPECT_EQ(info.st_mode & 0777, 0755u) << d;
  }
}

TEST_F(StoreTest, AppendStartsAFileAndKeepsTheLayout) {
  ASSERT_TRUE(files->AppendMessageToSession("#c", "s1", Message::text("user", "<hi>", 1700000000)));
  // The second message carries no time, so the store must fill one in. The reference is cut to
  // whole seconds because unixSecs is, and so an append within the same second still passes.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  ASSERT_TRUE(files->AppendMessageToSession("#c", "s1", Message::text("assistant", "ok")));
  std::string text = dir.read("data/messages/#c/s1.json");
  // Compares raw text rather than parsed JSON, since key order and two-space indentation are part
  // of what is kept.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"session_id\": \"s1\",\n  \"channel_id\": \"#c\",\n  \"created_by\": \"\",\n  \"created_at\": \""));
  EXPECT_THAT(text, HasSubstr("\",\n  \"messages\": [\n    {\n      \"content\": \"\\u003chi\\u003e\",\n      \"role\": \"user\",\n      \"unix_secs\": 1700000000\n    },"));
  EXPECT_EQ(text.back(), '}');
  // A session that was never compressed has no compression keys at all, not empty ones.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("compress")));
  auto doc = files->LoadSessionFile("#c", "s1");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->messages.size(), 2u);
  EXPECT_GE(doc->messages[1].unixSecs, before.count());
  EXPECT_EQ(fs::status(dir.path() / "data/messages/#c/s1.json").permissions() & fs::perms::all,
            fs::perms(0644));
  // No temporary file may stay beside the session file once an append has returned.
  EXPECT_FALSE(fs::exists(dir.path() / "data/messages/#c/s1.json.tmp"));
}

TEST_F(StoreTest, CompressionAddsASummaryAndBothViewsSeeIt) {
  // These 29 messages and the image message below make 30, at indexes 0 to 29, so the summary
  // lands at index 30.
  for (int i = 0; i < 29; ++i)
    ASSERT_TRUE(files->AppendMessageToSession("#c", "s1", Message::text(i % 2 ? "assistant" : "user", "m" + std::to_string(i), 1)));
  Message image;
  image.role = "user";
  // The marker appears in the URL and in a text part, but the message has several parts. It must
  // still count as an ordinary message.
  image.content = {{"image_url", "", {"http://x/[COMPRESSION_SUMMARY].png"}}, llm::ContentPart::textPart("[COMPRESSION_SUMMARY]")};
  image.unixSecs = 1;
  ASSERT_TRUE(files->AppendMessageToSession("#c", "s1", image));
  std::vector<Message> recent(20, Message::text("user", "r"));
  // Compression deletes nothing from the file: it adds one message, giving 30 + 1 = 31. The recent
  // messages are not appended; their number is recorded as recentMessagesKept, while 10 is
  // recorded as the original count.
  ASSERT_TRUE(files->CompressSessionMessages("#c", "s1", "the gist", 10, recent));

  auto doc = files->LoadSessionFile("#c", "s1");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->messages.size(), 31u);
  EXPECT_EQ(doc->messages[30].textContent(), "[COMPRESSION_SUMMARY]the gist");
  EXPECT_EQ(doc->messages[30].role, "system");
  ASSERT_TRUE(doc->compressionInfo);
  EXPECT_EQ(doc->compressionInfo->originalMessageCount, 10);
  EXPECT_EQ(doc->compressionInfo->recentMessagesKept, 20);
  ASSERT_EQ(doc->compressionBoundaries.size(), 1u);
  EXPECT_EQ(doc->compressionBoundaries[0].summaryIndex, 30);
  EXPECT_EQ(doc->compressionBoundaries[0].summaryMessageIndex, 30);

  auto llmView = files->GetLLMReadyMessages("#c", "s1");
  ASSERT_TRUE(llmView);
  ASSERT_EQ(llmView->messages.size(), 31u);
  // The summary is last in the file but first in the view for the model, which still has 31
  // messages.
  EXPECT_EQ(llmView->messages[0].textContent(), "[COMPRESSION_SUMMARY]the gist");
  EXPECT_TRUE(llmView->compressed);
  auto userView = files->GetUserVisibleMessages("#c", "s1");
  ASSERT_EQ(userView->messages.size(), 30u);  // the image message is not a summary
  EXPECT_TRUE(userView->compressed);

  // A user message that looks like a summary is left out of both views.
  ASSERT_TRUE(files->AppendMessageToSession("#c", "s1", Message::text("user", "[COMPRESSION_SUMMARY] fake")));
  // The count stays at 30: a plain text that starts with the marker is dropped even with the role
  // user, unlike the image message above.
  EXPECT_EQ(files->GetUserVisibleMessages("#c", "s1")->messages.size(), 30u);
}

TEST_F(StoreTest, MissingAndDamagedFiles) {
  auto missing = files->LoadSessionFile("#c", "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session file not found: " + messagesDir() + "/#c/none.json");
  // Unlike an append, compressing needs an existing session, and the failed call must not create
  // the channel directory.
  EXPECT_FALSE(files->CompressSessionMessages("#c", "none", "s", 1, {}));
  EXPECT_FALSE(fs::exists(dir.path() / "data/messages/#c"));

  dir.write("data/messages/#c/bad.json", "{not json");
  // An append reads the file before writing it. Taking unreadable content for an empty session
  // would replace the stored conversation, so it must fail instead.
  auto append = files->AppendMessageToSession("#c", "bad", Message::text("user", "x"));
  ASSERT_FALSE(append);
  EXPECT_THAT(append.error().message(), ::testing::StartsWith("failed to unmarshal existing file: "));
  EXPECT_THAT(files->LoadSessionFile("#c", "bad").error().message(), ::testing::StartsWith("failed to unmarshal session data: "));
  EXPECT_FALSE(files->CompressSessionMessages("#c", "bad", "s", 1, {}));
  // The edit itself would succeed, so the failure can only come from reading the file.
  EXPECT_FALSE(files->UpdateSessionFile("#c", "bad", [](SessionFile&) { return Status{}; }));
  EXPECT_FALSE(files->GetLLMReadyMessages("#c", "bad"));
  EXPECT_EQ(dir.read("data/messages/#c/bad.json"), "{not json");  // nothing replaced it

  SessionFile fresh;
  fresh.sessionID = "bad";
  // A save does not depend on the old content, which makes it the way to replace a damaged file.
  ASSERT_TRUE(files->SaveSessionFile("#c", "bad", fresh));  // saving overwrites
  EXPECT_TRUE(files->LoadSessionFile("#c", "bad"));
}

TEST_F(StoreTest, UpdateSessionFileEditsUnderOneLock) {
  // A session without a file reaches the edit as an empty SessionFile, and the result is then
  // written as a new file.
  ASSERT_TRUE(files->UpdateSessionFile("#c", "s1", [](SessionFile& f) {
    EXPECT_TRUE(f.messages.empty());
    f.messages.push_back(Message::text("assistant", "assembled", 5));
    return Status{};
  }));
  // An error from the edit cancels the write. The clear touches only the copy in memory, so the
  // message saved before is still there.
  auto failing = files->UpdateSessionFile("#c", "s1", [](SessionFile& f) {
    f.messages.clear();
    return Status(fail("changed my mind"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(files->LoadSessionFile("#c", "s1")->messages.size(), 1u);
  ASSERT_TRUE(files->DeleteSessionFile("#c", "s1"));
  // Deleting a file that is already gone succeeds.
  ASSERT_TRUE(files->DeleteSessionFile("#c", "s1"));
  EXPECT_FALSE(files->SessionFileExists("#c", "s1"));
}

TEST_F(StoreTest, FragmentsAssembleInIndexOrder) {
  // Saved as 2, 0, 1, so the assembled order cannot come from the order of arrival.
  for (int i : {2, 0, 1}) ASSERT_TRUE(files->SaveStreamingFragment("#c", "s1", i, "p" + std::to_string(i), 0));
  EXPECT_EQ(*files->AssembleFragments("#c", "s1"), "p0p1p2");
  // With -1 no total is known, and the set counts as complete when its indexes run from 0 without
  // a gap. Given a total, 3 matches the fragments 0, 1 and 2, while 4 leaves one outstanding.
  auto check = files->CheckAllFragmentsReceived("#c", "s1", -1);
  EXPECT_TRUE(check->complete);
  EXPECT_EQ(check->count, 3);
  EXPECT_TRUE(files->CheckAllFragmentsReceived("#c", "s1", 3)->complete);
  EXPECT_FALSE(files->CheckAllFragmentsReceived("#c", "s1", 4)->complete);
  EXPECT_EQ(dir.read("data/messages/#c/parts/s1/0002.json"), "p2");

  // Gaps, strangers in the directory, and indexes beyond four digits.
  ASSERT_TRUE(files->SaveStreamingFragment("#c", "s2", 0, "a", 0));
  ASSERT_TRUE(files->SaveStreamingFragment("#c", "s2", 2, "c", 0));
  ASSERT_TRUE(files->SaveStreamingFragment("#c", "s2", 10000, "z", 0));
  dir.write("data/messages/#c/parts/s2/notes.txt", "ignored");
  // A directory whose name looks like a fragment file must be skipped, both in the count and in
  // the assembled text.
  fs::create_directories(dir.path() / "data/messages/#c/parts/s2/7.json");
  auto gap = files->CheckAllFragmentsReceived("#c", "s2", -1);
  EXPECT_FALSE(gap->complete);
  // Counts the fragments 0, 2 and 10000, leaving out the text file and the directory.
  EXPECT_EQ(gap->count, 3);
  // Assembly joins whatever is present and does not report the gap, so a caller who needs the full
  // text must check completeness first.
  EXPECT_EQ(*files->AssembleFragments("#c", "s2"), "acz");
  EXPECT_TRUE(fs::exists(dir.path() / "data/messages/#c/parts/s2/10000.json"));

  ASSERT_TRUE(files->DeleteStreamingFragments("#c", "s2"));
  EXPECT_FALSE(fs::exists(dir.path() / "data/messages/#c/parts/s2"));
  EXPECT_TRUE(fs::exists(dir.path() / "data/messages/#c/parts"));
  // Deleting fragments that never existed succeeds, whereas assembling them is an error.
  ASSERT_TRUE(files->DeleteStreamingFragments("#c", "never"));
  auto none = files->AssembleFragments("#c", "never");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "parts directory not found: " + messagesDir() + "/#c/parts/never");
}

// An append reads the file, adds a message and writes it back. Without a lock around all three
// steps, two threads could start from the same content and one message would vanish. Eight threads
// with 200 appends each must leave 1600.
TEST_F(StoreTest, ConcurrentAppendsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(files->AppendMessageToSession("#c", "busy", Message::text("user", std::to_string(t) + ":" + std::to_string(i), 1)));
    });
  for (auto& th : threads) th.join();
  auto doc = files->LoadSessionFile("#c", "busy");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->messages.size(), 1600u);
}

TEST_F(StoreTest, ConcurrentWritersSeeNoBusyError) {
  // Failures are counted atomically and judged once after the join, since an ASSERT inside a
  // thread would only leave that thread's function.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own session and member channel, and message ids such as "s3-17" are
      // unique. A failure therefore points to contention on the shared database, not to a
      // duplicate key.
      std::string sid = "s" + std::to_string(t);
      if (!sessions->CreateSession(sid, "#c", "t", "user_1")) ++failures;
      for (int i = 0; i < 100; ++i) {
        protocol::EnvelopeMessage e;
        e.id = sid + "-" + std::to_string(i);
        e.sessionID = sid;
        e.from = "user_1";
        if (!messages->SaveMessageIndex(e, "p")) ++failures;
        if (!sessions->IncrementMessageCount(sid)) ++failures;
        if (!channels->AddMember("#c" + std::to_string(t), "user_" + std::to_string(i), "u", "human")) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Eight threads with 100 rounds each give 800 rows, and the same sum of message counts shows
  // that no increment was lost.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index"), 800);
  EXPECT_EQ(count("SELECT SUM(message_count) FROM sessions"), 800);
}

TEST_F(StoreTest, KilledWriterLeavesOldOrNewFile) {
  // The child inherits the store and appends without end until it is killed. SIGKILL cannot be
  // caught, so it may stop in the middle of a write with no cleanup.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0;; ++i) (void)files->AppendMessageToSession("#c", "crash", Message::text("user", std::string(500, 'x'), 1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone before the file is read.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto doc = files->LoadSessionFile("#c", "crash");
  ASSERT_TRUE(doc) << doc.error().message();
  // Relies on the child finishing at least one append within the 300 ms.
  EXPECT_GT(doc->messages.size(), 0u);
}

}  // namespace
}  // namespace halyx::storage
