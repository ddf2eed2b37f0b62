// Session files appended to in place: the bytes are exactly what encoding the whole document
// gives, whatever the file held before; messages delivered again are found among the last ones;
// the journal redoes an append a crash tore or a power loss took, and never one into a file
// replaced or removed since.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "storage/session_writer.hpp"
#include "store_fixture.hpp"

namespace halyx::storage {
namespace {

namespace fs = std::filesystem;
using llm::Message;
using testing::readFile;

// Messages of every shape the file holds: escapes, parts, tool calls, reasoning, long text.
std::vector<Message> someMessages(int seed, size_t n) {
  // Each message depends only on `k`, so a seed always gives the same list. Seed 4 with `i` = 2
  // gives `k` = 30: a user message with a second part, reasoning and a model, but no tool call.
  // Lists of nearby seeds overlap once `n` passes 7: seed 1 with 20 messages covers 7 to 26, and
  // seed 3 starts at 21.
  std::vector<Message> out;
  for (size_t i = 0; i < n; ++i) {
    int k = seed * 7 + static_cast<int>(i);
    Message m = Message::text(k % 2 ? "assistant" : "user", "m" + std::to_string(k) + " <a&b> \"q\" é\u2028", 1700000000 + k);
    if (k % 3 == 0) m.content.push_back(llm::ContentPart::textPart("second part"));
    if (k % 4 == 0) m.toolCalls.push_back({"call" + std::to_string(k), "function", {"f", "{\"x\":1}"}});
    if (k % 5 == 0) m.reasoning = "because\nof this";
    if (k % 6 == 0) m.model = "m-1";
    if (k % 11 == 0) m.content[0].text += std::string(9000, 'z');  // crosses pages
    out.push_back(std::move(m));
  }
  return out;
}

class SessionAppendTest : public StoreTest {
 protected:
  // The outcomes of a commit are looked up by this very string, so it must spell the path as the
  // writer does.
  std::string path(const std::string& sid) { return (dir.path() / ("data/messages/#c/" + sid + ".json")).string(); }
  std::string text(const std::string& sid) { return readFile(path(sid)); }
  // The file reads back as a document that encodes to the very same bytes.
  void expectCanonical(const std::string& sid, const std::vector<Message>& expected) {
    std::string t = text(sid);
    // Parsed apart from `decodeSessionFile`, because this parser refuses any bytes left over after
    // the document.
    boost::system::error_code ec;
    (void)boost::json::parse(t, ec);
    ASSERT_FALSE(ec) << sid << ": not one JSON text";
    auto doc = decodeSessionFile(t);
    ASSERT_TRUE(doc) << doc.error().message();
    // Both checks are needed: the bytes could be well formed with a message missing, or the
    // messages right in a layout the encoder would not give.
    EXPECT_EQ(encodeSessionFile(*doc), t) << sid;
    EXPECT_EQ(doc->messages, expected) << sid;
  }
  // Appends all of `ms` in one commit and adds them to `expected` in the same order. No `Repeat`
  // is passed, so a message equal to an earlier one is expected in the file again.
  void appendAll(SessionWriter& w, const std::string& sid, const std::vector<Message>& ms,
                 std::vector<Message>* expected) {
    for (const auto& m : ms) {
      ASSERT_TRUE(w.append("#c", sid, m));
      expected->push_back(m);
    }
    auto outcomes = w.commit();
    ASSERT_TRUE(outcomes[path(sid)].status) << outcomes[path(sid)].status.error().message();
    // `bytes` is the size of the whole file after the commit, not of the part added.
    EXPECT_EQ(outcomes[path(sid)].bytes, static_cast<int64_t>(text(sid).size()));
  }
};

TEST_F(SessionAppendTest, AppendsWriteWhatEncodingTheWholeDocumentWould) {
  struct Case {
    const char* name;
    // `name` is also the session id, so a `start` that saves a file must use the same name.
    std::function<std::vector<Message>(FileStore&)> start;  // makes the file; returns its messages
    bool compressBetween;
  };
  const std::vector<Case> cases = {
      {"new", [](FileStore&) { return std::vector<Message>{}; }, false},
      {"empty", [](FileStore& f) {
         EXPECT_TRUE(f.SaveSessionFile("#c", "empty", newSessionFile("#c", "empty")));
         return std::vector<Message>{};
       }, false},
      {"compressed", [](FileStore& f) {
         SessionFile d = newSessionFile("#c", "compressed");
         d.messages = someMessages(1, 20);
         EXPECT_TRUE(f.SaveSessionFile("#c", "compressed", d));
         EXPECT_TRUE(f.CompressSessionMessages("#c", "compressed", "sum", 20, {}));
         // Read back, since what compression leaves is not the list that was saved.
         return f.LoadSessionFile("#c", "compressed")->messages;
       }, true},
      {"long last message", [](FileStore& f) {
         SessionFile d = newSessionFile("#c", "long last message");
         d.messages = someMessages(2, 3);
         // 300 << 10 is 307200 bytes, all in the last message.
         d.messages.back().content[0].text = std::string(300 << 10, 'y');  // beyond the first read
         EXPECT_TRUE(f.SaveSessionFile("#c", "long last message", d));
         return d.messages;
       }, false},
      {"boundaries only", [](FileStore& f) {
         SessionFile d = newSessionFile("#c", "boundaries only");
         d.compressionInfo = CompressionInfo{std::chrono::system_clock::now(), 3, 1};
         // Makes the file long while its message list stays empty, so the first append finds no
         // message before it.
         for (int i = 0; i < 400; ++i) d.compressionBoundaries.push_back({std::chrono::system_clock::now(), i, 3, 1, i});
         EXPECT_TRUE(f.SaveSessionFile("#c", "boundaries only", d));
         return std::vector<Message>{};
       }, false},
  };
  // One writer serves all cases, and a pointer lets the test end it before looking at the journal.
  auto w = std::make_unique<SessionWriter>(*files);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> expected = c.start(*files);
    for (int step = 0; step < 4; ++step) {
      // The four steps add 1, 3, 5 and 7 messages, each step in a commit of its own.
      appendAll(*w, c.name, someMessages(step + 3, static_cast<size_t>(step * 2 + 1)), &expected);
      expectCanonical(c.name, expected);
      // Steps 2 and 3 must then append to the file as compression left it, not as the writer last
      // saw it.
      if (c.compressBetween && step == 1) {  // changed behind the writer's back
        ASSERT_TRUE(files->CompressSessionMessages("#c", c.name, "again", 5, {}));
        expected = files->LoadSessionFile("#c", c.name)->messages;
      }
    }
  }
  EXPECT_FALSE(fs::exists(path("new") + ".tmp"));
  // A clean stop checkpoints: the files are flushed and the journal removed.
  w.reset();
  // The writer was built on `*files`, so it had to go first; the store follows before the journal
  // directory is checked.
  sessions.reset();
  files.reset();
  EXPECT_TRUE(fs::is_empty(dir.path() / "data/journal"));
}

TEST_F(SessionAppendTest, MessagesDeliveredAgainAreLookedForAmongTheLastOnes) {
  SessionFile d = newSessionFile("#c", "again");
  d.messages = someMessages(9, 300);
  ASSERT_TRUE(files->SaveSessionFile("#c", "again", d));
  SessionWriter w(*files);
  std::vector<Message> expected = d.messages;
  Message reply = Message::text("assistant", "the whole reply", 1800000000);
  struct Case {
    Message m;
    Repeat repeat;
    bool appended;
  } cases[] = {
      {d.messages[299], Repeat::Same, false},
      {d.messages[100], Repeat::Same, false},  // 200 back: inside the window
      {d.messages[10], Repeat::Same, true},    // 290 back: outside it
      {Message::text("assistant", "new one", 5), Repeat::Same, true},
  };
  // The order of the cases matters: the first two add nothing, so the file still holds 300
  // messages when index 10 is tried. `append` succeeds for a dropped repeat too; only the file
  // shows the difference.
  for (auto& c : cases) {
    ASSERT_TRUE(w.append("#c", "again", c.m, c.repeat));
    if (c.appended) expected.push_back(c.m);
    ASSERT_TRUE(w.commit()[path("again")].status);
    expectCanonical("again", expected);
  }
  appendAll(w, "again", {reply}, &expected);
  // "reply" ends the last message, "the whole reply", and has the same time, so it must not be
  // added.
  ASSERT_TRUE(w.append("#c", "again", Message::text("assistant", "reply", 1800000000), Repeat::Ending));
  ASSERT_TRUE(w.append("#c", "again", Message::text("assistant", "the whole", 1), Repeat::EndingAnyTime));
  w.commit();
  expectCanonical("again", expected);
}

TEST_F(SessionAppendTest, TheJournalRedoesTornAndLostAppendsOnly) {
  const std::string journals = (dir.path() / "data/journal").string();
  // What a crash or a power loss leaves of a file whose last append (from `offset`) was made.
  struct Case {
    const char* name;
    std::function<void(const std::string& path, size_t offset, size_t size)> damage;
    bool redone;  // the file is written again as the appends made it
  };
  auto cut = [](const std::string& p, size_t to) { fs::resize_file(p, to); };
  const std::vector<Case> cases = {
      {"torn in the middle", [&](const std::string& p, size_t off, size_t size) { cut(p, off + (size - off) / 2); }, true},
      {"cut at the old end", [&](const std::string& p, size_t off, size_t) { cut(p, off); }, true},
      {"old file then bytes", [&](const std::string& p, size_t, size_t size) {
         // The five inserted bytes shift the second half, and the resize to `size` + 100 leaves 95
         // zeros at the end. Writing through `fopen` keeps it the same file, not a replacement.
         std::string t = readFile(p);
         t.insert(t.size() / 2, "\n}   ");
         t.resize(size + 100, '\0');
         std::FILE* f = std::fopen(p.c_str(), "w");
         std::fwrite(t.data(), 1, t.size(), f);
         std::fclose(f);
       }, true},
      {"created and lost", [](const std::string& p, size_t, size_t) { fs::remove(p); }, true},
      {"untouched", [](const std::string&, size_t, size_t) {}, true},
      {"removed since", [&](const std::string& p, size_t, size_t) {
         // Removed through the store, unlike the bare `fs::remove` above, whose file must come
         // back.
         ASSERT_TRUE(files->DeleteSessionFile("#c", fs::path(p).stem().string()));
       }, false},
      {"compressed since", [&](const std::string& p, size_t, size_t) {
         ASSERT_TRUE(files->CompressSessionMessages("#c", fs::path(p).stem().string(), "s", 1, {}));
       }, false},
  };
  std::map<std::string, std::string> expected, after;
  {
    // The writer stays alive through damage and recovery, because a clean stop would remove the
    // journal that recovery reads.
    SessionWriter w(*files);
    for (const auto& c : cases) {
      std::vector<Message> ms;
      for (int step = 0; step < 3; ++step) appendAll(w, c.name, someMessages(step, 4), &ms);
      expected[c.name] = text(c.name);
    }
    for (const auto& c : cases) {
      size_t size = expected[c.name].size();
      // Finds the opening of the last message. A raw line break cannot occur inside a JSON string,
      // so message text never matches. One byte less takes in the separator before it.
      size_t lastAppend = expected[c.name].rfind("\n    {\n      \"content\"");
      c.damage(path(c.name), lastAppend - 1, size);
      // Taken after the damage and before recovery; an empty string stands for a file that is
      // gone.
      after[c.name] = fs::exists(path(c.name)) ? text(c.name) : "";
    }
    // The journal is written ahead with zeros: the records end where they do, not at the file's end.
    EXPECT_EQ(fs::file_size(fs::path(journals) / "appends") % AppendJournal::kZeroedAhead, 0u);
    // Four files were damaged and must be redone; "untouched" already has its bytes and is not
    // counted.
    EXPECT_EQ(recoverJournals(journals), 4u);
    EXPECT_TRUE(fs::is_empty(journals));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.redone) {
      EXPECT_EQ(text(c.name), expected[c.name]);
    } else {
      EXPECT_EQ(fs::exists(path(c.name)) ? text(c.name) : "", after[c.name]);
    }
  }
}

TEST_F(SessionAppendTest, AKilledWriterLeavesLongSessionsReadableAndTheJournalMakesThemWhole) {
  std::mt19937 random(std::random_device{}());
  // The rounds share the two sessions, so later ones append to files that were already recovered.
  for (int round = 0; round < 4; ++round) {
    const std::string journals = (dir.path() / "data/journal").string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves its loop, so the writer is not destroyed and the journal stays as the
    // kill left it.
    if (child == 0) {
      SessionWriter w(*files);
      for (int i = 0;; ++i) {
        // Each commit covers six messages, three for each session, all with the same time.
        for (const char* sid : {"long1", "long2"})
          for (int k = 0; k < 3; ++k)
            (void)w.append("#c", sid, Message::text("user", std::to_string(i) + std::string(3000 + i % 5000, 'x'), round * 1000000 + i));
        w.commit();
      }
    }
    // Waits 150 to 549 ms, so the kill lands at a different point of the work each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 400));
    ::kill(child, SIGKILL);
    // Once the child is reaped nothing writes to the files any more.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const char* sid : {"long1", "long2"}) {
      auto doc = decodeSessionFile(text(sid));  // as readers see it before the next start
      ASSERT_TRUE(doc) << sid << " round " << round << ": " << doc.error().message();
      EXPECT_GT(doc->messages.size(), 0u);
    }
    // The count is not checked, as it depends on when the kill came.
    recoverJournals(journals);
    for (const char* sid : {"long1", "long2"}) {
      std::string t = text(sid);
      auto doc = decodeSessionFile(t);
      ASSERT_TRUE(doc);
      // Exact bytes are asked for only after recovery; before it the file just has to decode.
      EXPECT_EQ(encodeSessionFile(*doc), t) << sid << " round " << round;
      // Times are `round` * 1000000 + `i`, so round 1 starts at 1000000, after those of round 0.
      // Equal neighbours are allowed because a batch shares one time. `i + 1 < size` also holds
      // for an empty list, where `size - 1` would wrap.
      for (size_t i = 0; i + 1 < doc->messages.size(); ++i)  // whole batches, in order
        EXPECT_LE(doc->messages[i].unixSecs, doc->messages[i + 1].unixSecs);
    }
  }
}

}  // namespace
}  // namespace halyx::storage
