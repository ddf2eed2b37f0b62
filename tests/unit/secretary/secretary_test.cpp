/*
 * Feeds chat envelopes to a Secretary and checks what it leaves behind: session files, streaming
 * fragments on disk, index rows and message counts, and summaries written by a scripted LLM
 * process. Calls to record and recordBatch are checked as soon as they return, while OnMessage
 * queues its work, so those tests call Drain before looking. Pieces of a streamed reply wait as
 * fragments until a finished, a stop or a new index 0 from the same sender joins them into one
 * assistant message. Compression runs in the background, so its tests poll for the outcome.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "channel_config/channel_config.hpp"
#include "secretary/secretary.hpp"
#include "../storage/store_fixture.hpp"
#include "support/fake_llm.hpp"

namespace halyx::secretary {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Keeps a copy of each notification for the test to look at. The notifications come from
// background work while the test thread polls count, so both methods take the lock.
class RecordingNotifier : public Notifier {
 public:
  void NotifyAgents(const protocol::EnvelopeMessage& msg) override {
    std::lock_guard lk(m);
    sent.push_back(msg);
  }
  size_t count() {
    std::lock_guard lk(m);
    return sent.size();
  }
  std::mutex m;
  std::vector<protocol::EnvelopeMessage> sent;
};

// Runs on one enabled channel, #team, with builders for envelopes and readers for the session
// file, the index and the fragments. Builders and readers default to session s1, so a test names a
// session where it needs another one.
class SecretaryTest : public storage::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    channelcfg::SetConfigDir((dir.path() / "channels").string());
    channelFile("team", "");
  }
  void TearDown() override { channelcfg::SetConfigDir(""); }

  // A channel file whose secretary section is enabled, with extra lines for it.
  void channelFile(const std::string& name, const std::string& secretaryLines) {
    // The extra lines land directly under the secretary section, so each needs an indent of two
    // spaces to belong to it, as the ones from CompressionTest have.
    dir.write("channels/" + name + ".yaml",
              "channel:\n  id: " + name + "\nsecretary:\n  enabled: true\n  model: m\n" + secretaryLines);
  }
  // Each call gives a new Secretary over the same files and database, so a second one knows of the
  // first one's work just what was stored.
  std::unique_ptr<Secretary> make(SecretaryOptions opts = {}) {
    return std::make_unique<Secretary>(messages.get(), *files, sessions.get(), opts);
  }

  static protocol::EnvelopeMessage chat(const std::string& from, bj::value data, const std::string& channel = "#team",
                                        const std::string& sid = "s1") {
    // The counter lives as long as the process, so ids do not repeat between tests either; a test
    // that needs a repeated id has to assign it.
    static int next = 0;
    return {.id = "m" + std::to_string(++next),
            .channel = channel,
            .sessionID = sid,
            .from = from,
            .fromUsername = from,
            .to = {},
            .unixMillis = 1700000000123,
            .payload = {"chat", std::move(data)}};
  }
  static protocol::EnvelopeMessage piece(int64_t index, const std::string& text, const std::string& sid = "s1") {
    return chat("agent_1", bj::object{{"content", text}, {"status", "reply"}, {"index", index}}, "#team", sid);
  }
  // The content differs from what the tests send as pieces, so a recorded text shows whether it
  // came from the pieces or from this envelope.
  static protocol::EnvelopeMessage finished(const std::string& sid = "s1") {
    return chat("agent_1", bj::object{{"content", "the whole"}, {"status", "finished"}}, "#team", sid);
  }
  // Sent by the user, not by the agent whose reply it ends, and recognised by its payload type, as
  // it carries no status.
  static protocol::EnvelopeMessage stop(const std::string& sid = "s1") {
    auto e = chat("user_1", bj::object{{"reason", "user_requested"}}, "#team", sid);
    e.payload.type = "stop_stream";
    return e;
  }
  // Reads from disk at each call. A file that does not exist counts as no messages; another load
  // error fails the test.
  std::vector<llm::Message> fileMessages(const std::string& sid = "s1") {
    auto doc = files->LoadSessionFile("#team", sid);
    EXPECT_TRUE(doc || doc.error().message().starts_with("session file not found")) << doc.error().message();
    return doc ? doc->messages : std::vector<llm::Message>{};
  }
  std::string preview(const std::string& id) {
    // This start value survives if the query finds no row, which tells a missing row from a row
    // with an empty preview.
    std::string out = "<none>";
    (void)db->query("SELECT content_preview FROM messages_index WHERE id = ?", {id}, [&](const sql::Row& r) -> Status {
      out = r.textOrEmpty(0);
      return {};
    });
    return out;
  }
  // Listing a session without fragments can come back as an error, so an error counts as none,
  // just like an empty list.
  bool hasFragments(const std::string& sid = "s1") {
    auto listed = files->ListStreamingFragments("#team", sid);
    return listed && !listed->empty();
  }
};

TEST_F(SecretaryTest, OrdinaryMessagesAreRecordedWithRolePreviewAndCounters) {
  ASSERT_TRUE(sessions->CreateSession("s1", "#team", "t", "user_1"));
  auto sec = make();
  std::string longText(300, 'x');
  auto fromUser = chat("user_42", bj::object{{"content", longText}});
  // The role follows the sender's id: agent_1f2e gives assistant, but the bare word agent gives
  // user. An error status does not keep a message from being recorded.
  auto fromAgent = chat("agent_1f2e", bj::object{{"content", "hi"}, {"status", "error"}});
  auto fromAgentWord = chat("agent", bj::object{{"content", "plain"}});
  auto notObject = chat("user_42", bj::value("just text"));
  for (const auto* e : {&fromUser, &fromAgent, &fromAgentWord, &notObject}) sec->record(*e);

  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].role, "user");
  // The envelope's 1700000000123 milliseconds are stored as whole seconds, dropping the 123.
  EXPECT_EQ(msgs[0].unixSecs, 1700000000);
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[1].textContent(), "hi");
  EXPECT_EQ(msgs[2].role, "user");
  EXPECT_EQ(msgs[3].role, "user");  // data that is not an object: an empty message, still readable
  EXPECT_EQ(msgs[3].textContent(), "");
  // The preview of an ordinary message is cut at 200 bytes with no mark, unlike that of a joined
  // reply, which gets "..." after the cut.
  EXPECT_EQ(preview(fromUser.id), longText.substr(0, 200));
  EXPECT_EQ(preview(notObject.id), "");
  EXPECT_EQ(count("SELECT message_count FROM sessions WHERE id = 's1'"), 4);
}

TEST_F(SecretaryTest, ContentSentAsPartsIsRecordedAsThoseParts) {
  ASSERT_TRUE(sessions->CreateSession("s1", "#team", "t", "user_1"));
  auto sec = make();
  bj::array parts{bj::object{{"type", "text"}, {"text", "see these"}},
                  bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", "/api/files/a.png"}}}},
                  bj::object{{"type", "text"}, {"text", "[r.pdf](/api/files/b.pdf)"}}};
  auto withParts = chat("user_1", bj::object{{"content", parts}});
  // A part of an unknown type does not lose the message: it is still recorded, under its role and
  // with empty text.
  auto unknownPart = chat("user_1", bj::object{{"content", bj::array{bj::object{{"type", "audio"}}}}});
  sec->record(withParts);
  sec->record(unknownPart);

  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[0].content.size(), 3u);
  EXPECT_EQ(msgs[0].content[0], llm::ContentPart::textPart("see these"));
  EXPECT_EQ(msgs[0].content[1].type, "image_url");
  EXPECT_EQ(msgs[0].content[1].image.url, "/api/files/a.png");
  EXPECT_EQ(msgs[0].content[2].text, "[r.pdf](/api/files/b.pdf)");
  // The preview puts the text parts together with nothing between them and skips the image.
  EXPECT_EQ(preview(withParts.id), "see these[r.pdf](/api/files/b.pdf)");
  EXPECT_EQ(msgs[1].role, "user");
  EXPECT_EQ(msgs[1].textContent(), "");
}

TEST_F(SecretaryTest, ThinkingDisabledAndUnconfiguredChannelsRecordNothing) {
  dir.write("channels/quiet.yaml", "channel:\n  id: quiet\nsecretary:\n  enabled: false\n");
  auto sec = make();
  // The channel is enabled, so it is the thinking status alone that keeps this message out.
  sec->record(chat("agent_1", bj::object{{"content", "hmm"}, {"status", "thinking"}}));
  sec->record(chat("user_1", bj::object{{"content", "x"}}, "#quiet"));
  sec->record(chat("user_1", bj::object{{"content", "x"}}, "#nofile"));  // and no default.yaml
  sec->record(piece(0, "x", "s9"));
  EXPECT_TRUE(fileMessages().empty());
  EXPECT_FALSE(files->SessionFileExists("#quiet", "s1"));
  EXPECT_FALSE(files->SessionFileExists("#nofile", "s1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index"), 0);
  EXPECT_TRUE(hasFragments("s9"));  // the configured channel's fragment, for contrast
}

// Whole numbers are taken even when written as doubles: 3.0 is stored as 3 and -0.0 as 0. Null,
// text, fractions and negatives are refused. The upper limit lies between 999999999, which is
// stored, and 1e9, which is not.
TEST_F(SecretaryTest, FragmentsAreStoredByIndexAndOtherIndicesRefused) {
  auto sec = make();
  // Each of these goes to a session of its own: an index that is refused leaves no piece at all.
  struct Case {
    bj::value index;
    // The index the piece must be stored under, or nullopt if it must be refused.
    std::optional<int64_t> stored;
  } cases[] = {{3.0, 3},  {nullptr, std::nullopt}, {"7", std::nullopt},     {-5, std::nullopt},
               {1.5, std::nullopt}, {1e300, std::nullopt}, {999999999, 999999999}, {1e9, std::nullopt},
               {-0.0, 0}};
  int n = 0;
  for (const auto& c : cases) {
    std::string sid = "idx" + std::to_string(n++);
    sec->record(chat("agent_1", bj::object{{"content", "abc"}, {"status", "reply"}, {"index", c.index}}, "#team", sid));
    auto listed = files->ListStreamingFragments("#team", sid);
    if (c.stored) {
      ASSERT_TRUE(listed) << bj::serialize(c.index);
      EXPECT_EQ(*listed, (std::map<int64_t, std::string>{{*c.stored, "abc"}})) << bj::serialize(c.index);
    } else {
      EXPECT_FALSE(listed) << bj::serialize(c.index);
    }
  }
  // No index is index 0; content that is not text stores nothing.
  sec->record(chat("agent_1", bj::object{{"content", "first"}, {"status", "reply"}}));
  sec->record(chat("agent_1", bj::object{{"content", 5}, {"status", "reasoning"}, {"index", 4}}));
  auto listed = files->ListStreamingFragments("#team", "s1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::map<int64_t, std::string>{{0, "first"}}));
  // Pieces alone add nothing to the session file; a message appears there once something ends the
  // run.
  EXPECT_TRUE(fileMessages().empty());
}

TEST_F(SecretaryTest, ASenderBeginningAgainAtIndexZeroEndsItsOpenReplyAsStopped) {
  auto sec = make();
  sec->record(piece(0, "old0 "));
  sec->record(piece(1, "old1"));
  // No finished came in between, so index 0 from the same sender is itself the sign of a new
  // reply. The two old pieces must be joined and written before this one is stored, or it would
  // overwrite old0.
  sec->record(piece(0, "new0 "));
  sec->record(piece(1, "new1"));
  auto end = finished();
  sec->record(end);
  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].textContent(), "old0 old1");
  EXPECT_EQ(msgs[1].textContent(), "new0 new1");
  EXPECT_EQ(preview(end.id), "new0 new1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index"), 1);  // the stopped one has no row
  EXPECT_FALSE(hasFragments());
}

TEST_F(SecretaryTest, TwoSendersStreamingAtOnceKeepTheirRunsApart) {
  auto sec = make();
  auto from = [](const std::string& sender, int64_t index, const std::string& text) {
    return chat(sender, bj::object{{"content", text}, {"status", "reply"}, {"index", index}});
  };
  // The index 0 of agent_2 must not end the reply of agent_1, as a second index 0 from agent_1
  // itself would. Runs are told apart by sender as well as by session.
  sec->record(from("agent_1", 0, "A0 "));
  sec->record(from("agent_2", 0, "B0 "));
  sec->record(from("agent_1", 1, "A1"));
  sec->record(from("agent_2", 1, "B1"));
  // The second run keeps its pieces beside the session's usual directory, not in it.
  EXPECT_EQ(*files->ListStreamingFragments("#team", "s1"), (std::map<int64_t, std::string>{{0, "A0 "}, {1, "A1"}}));
  auto second = files->runDirPath("#team", "s1", "agent_2");
  ASSERT_TRUE(second);
  EXPECT_EQ(*files->listFragmentsIn(*second), (std::map<int64_t, std::string>{{0, "B0 "}, {1, "B1"}}));
  // Empty content here means the recorded text can only have come from the pieces. agent_2 ends
  // first, so its message comes first in the file although its reply began second.
  sec->record(chat("agent_2", bj::object{{"content", ""}, {"status", "finished"}}));
  sec->record(chat("agent_1", bj::object{{"content", ""}, {"status", "finished"}}));
  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].textContent(), "B0 B1");
  EXPECT_EQ(msgs[1].textContent(), "A0 A1");
  EXPECT_FALSE(hasFragments());
  EXPECT_FALSE(std::filesystem::exists(*second));
}

TEST_F(SecretaryTest, AReplyPastItsBoundIsRecordedAsStoppedThereAndTheRestRefused) {
  auto sec = make({.replyBytes = 10});
  sec->record(piece(0, "12345"));
  // Five bytes and five bytes fill the limit of 10 exactly, which is still allowed. The next byte
  // ends the run, and what was gathered up to then is written as a stopped reply.
  sec->record(piece(1, "67890"));
  sec->record(piece(2, "x"));  // past the bound
  sec->record(piece(3, "y"));  // refused
  sec->record(finished());     // ends the run: nothing more to record
  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].textContent(), "1234567890");
  // A reply stopped at the limit gets no index row, and the later finished adds none, nor does its
  // own content become a second message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index"), 0);
  EXPECT_FALSE(hasFragments());
  // The next reply is a run of its own.
  sec->record(piece(0, "next"));
  sec->record(finished());
  EXPECT_EQ(fileMessages().back().textContent(), "next");
}

TEST_F(SecretaryTest, LeftoverPiecesAreRecordedAsStoppedAndNeverJoinALaterReply) {
  // What a crash left: pieces of an unfinished reply, and a removal cut short.
  ASSERT_TRUE(files->SaveStreamingFragment("#team", "s1", 0, "OLD0 ", 0));
  ASSERT_TRUE(files->SaveStreamingFragment("#team", "s1", 1, "OLD1", 0));
  std::filesystem::path removed = std::filesystem::path(files->messagesDir()) / "#team/parts" /
                                  (".removed.s7" + std::string(130, '~'));
  std::filesystem::create_directories(removed);
  auto sec = make();
  // The count covers the unfinished reply; the half-removed directory is cleared away without
  // being counted as a run.
  EXPECT_EQ(sec->sweepLeftoverRuns({}), 1u);
  // The sweep's work has to be over before its results are checked and before a new reply starts
  // in the same session.
  ASSERT_TRUE(sec->Drain(std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(std::filesystem::exists(removed));
  sec->record(piece(0, "NEW0"));
  sec->record(finished());
  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].textContent(), "OLD0 OLD1");
  EXPECT_EQ(msgs[1].textContent(), "NEW0");
}

// The finished envelope's own content is a fallback for a reply of which no piece was stored.
// Where pieces exist their joined text is used instead, as the next test shows.
TEST_F(SecretaryTest, AFinishedWithContentAndNoPiecesIsTheReply) {
  auto sec = make();
  auto end = finished();
  sec->record(end);
  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "assistant");
  EXPECT_EQ(msgs[0].textContent(), "the whole");
  EXPECT_EQ(preview(end.id), "the whole");
  // Without content there is nothing to record.
  sec->record(chat("agent_1", bj::object{{"content", ""}, {"status", "finished"}}, "#team", "s-none"));
  EXPECT_FALSE(files->SessionFileExists("#team", "s-none"));
}

TEST_F(SecretaryTest, FinishedJoinsFragmentsIntoOneIndexedAssistantMessage) {
  auto sec = make();
  for (auto [i, t] : {std::pair{0, "a"}, {1, "b"}, {2, "c"}}) sec->record(piece(i, t));
  auto end = finished();
  sec->record(end);
  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "assistant");
  EXPECT_EQ(msgs[0].textContent(), "abc");
  // The joined message takes its time from the envelopes, again cut to whole seconds, not from the
  // clock.
  EXPECT_EQ(msgs[0].unixSecs, 1700000000);
  EXPECT_FALSE(hasFragments());
  EXPECT_EQ(preview(end.id), "abc");
  EXPECT_EQ(end.payload.data.at("content").as_string(), "the whole");  // the caller's copy is untouched

  // A gap is joined over; a long text gets a preview of 200 bytes and "...".
  sec->record(piece(0, std::string(150, 'p')));
  // Index 1 is missing, yet the pieces on either side are joined directly. That makes 250 bytes,
  // of which the preview keeps 150 p and 50 q; the dots come on top of the 200.
  sec->record(piece(2, std::string(100, 'q')));
  auto second = finished();
  sec->record(second);
  EXPECT_EQ(fileMessages().back().textContent(), std::string(150, 'p') + std::string(100, 'q'));
  EXPECT_EQ(preview(second.id), std::string(150, 'p') + std::string(50, 'q') + "...");
}

TEST_F(SecretaryTest, StopStreamEmptyTextsAndMissingFragments) {
  auto sec = make();
  sec->record(piece(0, "par"));
  sec->record(piece(1, "tial"));
  auto stopped = stop();
  sec->record(stopped);
  ASSERT_EQ(fileMessages().size(), 1u);
  EXPECT_EQ(fileMessages()[0].textContent(), "partial");
  // A stop writes the partial text to the session file but makes no index row, so a search by its
  // id finds nothing.
  EXPECT_EQ(preview(stopped.id), "<none>");
  EXPECT_FALSE(hasFragments());

  // An empty piece still counts as a piece: the joined text is empty, so no message is written and
  // the finished envelope's own content is not used in its place. The fragment is removed all the
  // same.
  sec->record(piece(0, ""));
  sec->record(finished());
  EXPECT_EQ(fileMessages().size(), 1u);
  EXPECT_FALSE(hasFragments());

}

TEST_F(SecretaryTest, QueuedEnvelopesKeepTheirOrderPerSession) {
  auto sec = make({.workers = 3});
  std::string expected;
  for (int s = 0; s < 4; ++s) {
    // Four replies of 50 pieces go through one session, each beginning again at index 0. A piece
    // that overtook another, or a finished that came early, would change a text or the number of
    // messages.
    for (int i = 0; i < 50; ++i) sec->OnMessage(piece(i, std::to_string(i) + ","));
    sec->OnMessage(finished());
    // A message for another session goes in after each reply, so that work for several sessions is
    // queued at the same time.
    sec->OnMessage(chat("user_1", bj::object{{"content", "next"}}, "#team", "other" + std::to_string(s)));
  }
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + ",";
  ASSERT_TRUE(sec->Drain(std::chrono::steady_clock::now() + 30s));
  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 4u);
  for (const auto& m : msgs) EXPECT_EQ(m.textContent(), expected);
  EXPECT_EQ(sec->queued(), 0u);
}

// What recording left behind: every file below data/messages (session files with their creation
// time blanked, as it is the moment of the run) and the index rows and message counts.
std::string recordedState(const std::filesystem::path& messagesDir, storage::DB& db) {
  // Keyed by relative path and sorted, so the result does not depend on the order in which the
  // directory is walked.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(messagesDir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = std::regex_replace(text, std::regex(R"("created_at": "[^"]*")"), R"("created_at": "")");
    files[std::filesystem::relative(e.path(), messagesDir).string()] = text;
  }
  std::string out;
  for (const auto& [name, text] : files) out += "== " + name + "\n" + text + "\n";
  (void)db->query("SELECT id, session_id, role, content_preview, unix_millis, from_participant FROM messages_index "
                  "ORDER BY id", {}, [&](const sql::Row& r) -> Status {
    // Column 4 is unix_millis, a number, and is read as one; the other five are read as text.
    for (int c = 0; c < 6; ++c) out += (c == 4 ? std::to_string(r.integer(c)) : r.textOrEmpty(c)) + "|";
    out += "\n";
    return {};
  });
  (void)db->query("SELECT id, message_count FROM sessions ORDER BY id", {}, [&](const sql::Row& r) -> Status {
    out += r.textOrEmpty(0) + " count " + std::to_string(r.integer(1)) + "\n";
    return {};
  });
  return out;
}

TEST_F(SecretaryTest, ABatchRecordsExactlyWhatOneAtATimeRecords) {
  for (const char* sid : {"s1", "s2"}) ASSERT_TRUE(sessions->CreateSession(sid, "#team", "t", "user_1"));
  auto reused = chat("user_2", bj::object{{"content", "same id as the first"}}, "#team", "s2");
  std::vector<protocol::EnvelopeMessage> envelopes = {
      chat("user_1", bj::object{{"content", "question one"}}),
      piece(0, "Hel"),
      chat("user_2", bj::object{{"content", "meanwhile elsewhere"}}, "#team", "s2"),
      piece(1, "lo"),
      piece(0, "other ", "s2"),
      finished(),            // its pieces are in the same batch
      piece(0, "again"),     // a new reply in the session just joined
      finished(),
      finished(),            // nothing left to join
      piece(0, "cut ", "s3"),
      piece(1, "short", "s3"),
      stop("s3"),
      piece(0, "", "s4"),
      finished("s4"),        // an empty text: nothing written, pieces removed
      chat("user_1", bj::object{{"content", "question two"}}),
      piece(1, "still streaming", "s2"),  // unfinished: its pieces stay on disk
  };
  reused.id = envelopes[0].id;  // an index row the database refuses; no other row may go with it
  envelopes.push_back(reused);

  auto oneByOne = make();
  for (const auto& e : envelopes) oneByOne->record(e);
  // Has to be taken before the reset below, because the second pass writes to the same directory
  // and database.
  std::string expected = recordedState(messagesDir(), db);

  // Files, index rows and counts are cleared while the two session rows stay, so the batch has to
  // produce the whole state again by itself.
  std::filesystem::remove_all(messagesDir());
  ASSERT_TRUE(db->exec("DELETE FROM messages_index"));
  ASSERT_TRUE(db->exec("UPDATE sessions SET message_count = 0"));
  // A new Secretary, so that nothing the first one remembers about runs or files can influence the
  // batch.
  auto batched = make();
  batched->recordBatch(envelopes);
  EXPECT_EQ(recordedState(messagesDir(), db), expected);
  // Guards against two equal but empty states: the pieces Hel and lo must really have been joined.
  EXPECT_NE(expected.find("Hello"), std::string::npos);
  // The unfinished reply in s2 keeps its second piece in a fragment file, with the plain text as
  // content.
  EXPECT_NE(expected.find("parts/s2/0001.json\nstill streaming"), std::string::npos);
}

// Envelopes delivered again after their recorder stopped: whatever of them was recorded before
// (the whole, or the file but not yet the index row) is recorded once in the end. Pieces
// acknowledged before are not delivered again: a stopped reply comes back as its last pieces.
TEST_F(SecretaryTest, EnvelopesDeliveredAgainAreRecordedOnce) {
  ASSERT_TRUE(sessions->CreateSession("s1", "#team", "t", "user_1"));
  auto sec = make();
  auto question = chat("user_1", bj::object{{"content", "q"}});
  auto lost = chat("user_1", bj::object{{"content", "indexed row lost"}});
  std::vector<protocol::EnvelopeMessage> reply{piece(0, "a"), piece(1, "b"), finished()};
  std::vector<protocol::EnvelopeMessage> stopped{piece(0, "c"), piece(1, "d"), stop()};
  auto all = std::vector<protocol::EnvelopeMessage>{question, lost};
  all.insert(all.end(), reply.begin(), reply.end());
  for (const auto& e : all) sec->record(e);
  for (const auto& e : stopped) sec->record(e);
  // The file was written and the index row not, as when a recorder dies between the two.
  ASSERT_TRUE(db->exec("DELETE FROM messages_index WHERE id = ?", {lost.id}));

  // The first piece of the stopped reply is left out, as it would be once acknowledged. What comes
  // again is d and the stop, and these must not be recorded as a further reply reading "d".
  all.insert(all.end(), stopped.begin() + 1, stopped.end());
  for (const auto& e : all) ASSERT_TRUE(sec->OnMessage(e, {}, Repeats::Likely));
  ASSERT_TRUE(sec->Drain(std::chrono::steady_clock::now() + 10s));
  std::vector<std::string> texts;
  for (const auto& m : fileMessages()) texts.push_back(m.textContent());
  EXPECT_EQ(texts, (std::vector<std::string>{"q", "indexed row lost", "ab", "cd"}));
  EXPECT_EQ(preview(lost.id), "indexed row lost");
  EXPECT_EQ(preview(reply.back().id), "ab");
  EXPECT_FALSE(hasFragments());
  // One row each for the question, the message whose row was lost and the finished reply; the
  // stopped reply has none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_index"), 3);
}

TEST_F(SecretaryTest, AFailedJoinLeavesEveryPieceOnDiskForTheNextEnding) {
  // This is not valid JSON, so the session file cannot be loaded and the reply cannot be appended
  // to it.
  dir.write("data/messages/#team/s1.json", "{damaged");
  auto sec = make();
  sec->recordBatch({piece(0, "a"), piece(1, "b"), finished()});  // held in memory only until the join
  auto listed = files->ListStreamingFragments("#team", "s1");
  ASSERT_TRUE(listed) << listed.error().message();
  // Pieces and ending came in one batch, so the pieces had no need to reach the disk until the
  // join failed. They must be there afterwards, or the reply would be lost with the process.
  EXPECT_EQ(*listed, (storage::Fragments{{0, "a"}, {1, "b"}}));
  EXPECT_EQ(dir.read("data/messages/#team/s1.json"), "{damaged");  // reported, never replaced
}

TEST_F(SecretaryTest, ASessionFileChangedByOthersIsReadAgainBeforeTheNextAppend) {
  ASSERT_TRUE(sessions->CreateSession("s1", "#team", "t", "user_1"));
  auto sec = make();
  sec->record(chat("user_1", bj::object{{"content", "one"}}));
  auto doc = files->LoadSessionFile("#team", "s1");
  ASSERT_TRUE(doc);
  // The change goes through the file store, not through sec, so whatever sec remembers of the file
  // since "one" is out of date. Appending to that would bring the old text back.
  doc->messages[0] = llm::Message::text("user", "edited elsewhere");
  ASSERT_TRUE(files->SaveSessionFile("#team", "s1", *doc));
  sec->record(chat("user_1", bj::object{{"content", "two"}}));
  auto msgs = fileMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].textContent(), "edited elsewhere");
  EXPECT_EQ(msgs[1].textContent(), "two");

  ASSERT_TRUE(sessions->DeleteSession("s1"));  // and its file
  sec->record(chat("user_1", bj::object{{"content", "three"}}));
  msgs = fileMessages();
  // The deleted session's two messages must not return: the file starts afresh with this one.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].textContent(), "three");
}

// Adds a scripted LLM service and a recorder of notifications. Each test writes its own limits
// with configure before it makes a Secretary.
class CompressionTest : public SecretaryTest {
 protected:
  void SetUp() override {
    SecretaryTest::SetUp();
    ASSERT_TRUE(service.start(HALYX_FAKE_LLM_BINARY, dir.path())) << service.failure();
    service.script(R"({"reply":"the summary"})");
  }
  // Replaces the #team file written by the base SetUp. The key is put in quotes so that an empty
  // one is still a string in YAML and not null.
  void configure(int threshold, int keep, const std::string& key = "sk-1") {
    channelFile("team", "  llm_endpoint: " + service.endpoint() + "\n  llm_api_key: \"" + key +
                            "\"\n  compression_threshold: " + std::to_string(threshold) +
                            "\n  keep_recent_count: " + std::to_string(keep) + "\n");
  }
  void say(Secretary& sec, int n) {
    for (int i = 0; i < n; ++i) sec.record(chat("user_1", bj::object{{"content", "line " + std::to_string(i)}}));
  }
  // Checks up to 200 times with 50 ms between, about 10 seconds, then once more for the result.
  // The condition runs repeatedly, so it must not change anything.
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  }

  testing::FakeLLM service;
  // Tests pass its address to a Secretary that is a local variable, which is destroyed before the
  // fixture's members, so the pointer stays valid for that long.
  RecordingNotifier notifier;
};

TEST_F(CompressionTest, ThresholdSummarisesOlderMessagesAndTellsTheAgents) {
  configure(3, 2);
  ASSERT_TRUE(sessions->CreateSession("s1", "#team", "t", "user_1"));
  auto sec = make();
  sec->SetMessageRouter(&notifier);
  say(*sec, 2);
  // With two messages recorded and a threshold of 3, this piece or the thinking message after it
  // would start the compression early if either were counted.
  sec->record(piece(0, "fragments do not count"));
  sec->record(chat("agent_1", bj::object{{"content", "."}, {"status", "thinking"}}));
  say(*sec, 1);
  ASSERT_TRUE(waitFor([&] { return notifier.count() == 1; }));

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = bj::parse(std::string(reqs[0].at("body").as_string()));
  std::string prompt(body.at("messages").at(0).at("content").as_string());
  EXPECT_NE(prompt.find("对话历史：\nuser: line 0\n\n\n请生成摘要"), std::string::npos) << prompt;

  const auto& sent = notifier.sent[0];
  EXPECT_EQ(sent.payload.type, "history_update");
  EXPECT_EQ(sent.from, "secretary");
  EXPECT_EQ(sent.channel, "#team");
  EXPECT_EQ(sent.payload.data.at("session_id").as_string(), "s1");
  EXPECT_EQ(sent.payload.data.at("summary").as_string(), "the summary");
  auto doc = files->LoadSessionFile("#team", "s1");
  ASSERT_TRUE(doc && doc->compressedSummary);
  EXPECT_NE(doc->compressedSummary->textContent().find("the summary"), std::string::npos);
  // The session row is marked as compressed too, besides the summary in the file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's1' AND is_compressed = 1"), 1);

  say(*sec, 3);  // the sixth message starts the next one
  ASSERT_TRUE(waitFor([&] { return notifier.count() == 2; }));
}

TEST_F(CompressionTest, FailuresLeaveTheSessionUnchanged) {
  struct Case {
    std::string name, key, script;
    int keep;
  } cases[] = {
      {"empty key", "", R"({"reply":"x"})", 1},
      {"401", "sk-1", R"({"status":401,"body":"{\"error\":\"bad key\"}"})", 1},
      {"malformed", "sk-1", R"({"body":"{oops"})", 1},
      {"keep covers all", "sk-1", R"({"reply":"x"})", 20},
      {"negative keep counts as 0", "sk-1", R"({"reply":"ok"})", -1},
  };
  // Each case has its own session, so its two messages reach the threshold of 2 by themselves and
  // nothing carries over from the case before.
  for (const auto& c : cases) {
    configure(2, c.keep, c.key);
    service.script(c.script);
    auto sec = make();
    sec->SetMessageRouter(&notifier);
    std::string sid = "s-" + c.name;
    for (const char* text : {"hello", "again"})
      sec->record(chat("user_1", bj::object{{"content", text}}, "#team", sid));
    // Waits for the work to end in either way; a failed compression sends no notification that
    // could be waited for.
    ASSERT_TRUE(waitFor([&] { return sec->compressionsPending() == 0; })) << c.name;
    auto doc = files->LoadSessionFile("#team", sid);
    ASSERT_TRUE(doc) << c.name;
    // A keep count of -1 is taken as 0, so both messages are summarised. A keep count of 20 leaves
    // none of the two to summarise, so that session stays as it was.
    bool summarised = c.name == "negative keep counts as 0";
    EXPECT_EQ(doc->compressedSummary.has_value(), summarised) << c.name;
    EXPECT_EQ(doc->messages.size(), summarised ? 3u : 2u) << c.name;  // a summary is added, nothing removed
  }
  // Of the five cases, the one that succeeds is the one that tells the agents.
  EXPECT_EQ(notifier.count(), 1u);
}

TEST_F(CompressionTest, RetryQueueStoresTheSummaryOrTriesThreeMoreTimes) {
  // The threshold of 50 is far out of reach here, so the requests counted below come from the
  // retry queue alone.
  configure(50, 20);
  // A short delay between tries keeps the test quick and gives the pause near the end its meaning.
  auto sec = make({.retryDelay = 10ms});
  auto cfg = *sec->getOrCreateConfig("#team");
  auto envelopes = convertOpenAIToEnvelope({llm::Message::text("user", "hello")}, "#team", "s1");
  ASSERT_TRUE(sec->queueRetry({"#team", envelopes, cfg, 0}));
  ASSERT_TRUE(waitFor([&] { return count("SELECT COUNT(*) FROM compressed_history") == 1; }));

  service.script(R"({"status":500,"body":"down"})");
  ASSERT_TRUE(sec->queueRetry({"#team", envelopes, cfg, 0}));
  // The first, successful request is included in the count: 1 + 1 + 3 = 5.
  ASSERT_TRUE(waitFor([&] { return service.requests().size() == 5; }));
  // Twenty times the retry delay, so that a sixth request would have had time to arrive before the
  // count is checked again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.requests().size(), 5u);  // one success, then one try and three retries
}

}  // namespace
}  // namespace halyx::secretary
