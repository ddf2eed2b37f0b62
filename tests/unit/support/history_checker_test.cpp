/*
 * Replays scripted client events into real log files and compares the lost, doubled and reordered
 * messages checkHistory reports with the expected ones. The table of cases goes through checked(),
 * which turns steps into one log per client and supplies the session's stored contents. The next
 * test writes its logs directly and supplies no stored contents. In both, the logs must be
 * destroyed before checkHistory reads their files. The last test covers reading stored contents
 * from a session file.
 */
#include "support/history_checker.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace halyx::testing {
namespace {

// One client's events, written as that client would log them.
struct Step {
  const char* client;
  const char* event;  // "sent", "acked" or "delivered"
  const char* message;
};

// Each client's steps keep their order within its own log, but the order between clients is not
// passed on. An event other than the three known words writes nothing.
HistoryReport checked(const TempDir& dir, const std::vector<Step>& steps, const std::vector<std::string>& stored) {
  std::map<std::string, std::unique_ptr<ClientLog>> logs;
  std::vector<std::filesystem::path> files;
  for (const auto& s : steps) {
    // A client's first step finds a null pointer here, so its log is opened and its path listed
    // just once.
    auto& log = logs[s.client];
    if (!log) {
      files.push_back(dir.path() / (std::string(s.client) + ".log"));
      log = std::make_unique<ClientLog>(files.back(), s.client);
    }
    std::string event = s.event;
    if (event == "sent") log->sent("s1", s.message);
    if (event == "acked") log->acked("s1", s.message);
    if (event == "delivered") log->delivered("s1", s.message);
  }
  // Destroys the writers first, so no log is still open for writing when it is read.
  logs.clear();
  // An empty `stored` still means a recorded session, one holding no messages, so an acknowledged
  // m1 counts as lost.
  return checkHistory(files, {{"s1", stored}});
}

TEST(HistoryChecker, ReportsLostDoubledAndReorderedMessagesOfASession) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> stored;
    // The last three braces of each case fill these in this order.
    std::vector<std::string> lost, doubled, reordered;
  } cases[] = {
      {"all there",
       {{"a", "sent", "m1"}, {"a", "acked", "m1"}, {"a", "sent", "m2"}, {"h", "delivered", "m1"}, {"h", "delivered", "m2"}},
       {"m1", "m2"}, {}, {}, {}},
      {"sent, never acknowledged nor delivered, may be missing", {{"a", "sent", "m1"}, {"a", "sent", "m2"}}, {"m1"}, {}, {}, {}},
      {"acknowledged and missing", {{"a", "sent", "m1"}, {"a", "acked", "m1"}}, {}, {"m1"}, {}, {}},
      {"delivered and missing", {{"a", "sent", "m1"}, {"h", "delivered", "m1"}}, {}, {"m1"}, {}, {}},
      {"recorded twice", {{"a", "sent", "m1"}, {"a", "sent", "m2"}}, {"m1", "m2", "m1"}, {}, {"m1"}, {}},
      {"delivered twice to one client", {{"a", "sent", "m1"}, {"h", "delivered", "m1"}, {"h", "delivered", "m1"}},
       {"m1"}, {}, {"m1"}, {}},
      {"delivered once to each of two clients",
       {{"a", "sent", "m1"}, {"h", "delivered", "m1"}, {"g", "delivered", "m1"}}, {"m1"}, {}, {}, {}},
      {"recorded out of the sender's order", {{"a", "sent", "m1"}, {"a", "sent", "m2"}, {"a", "sent", "m3"}},
       {"m2", "m3", "m1"}, {}, {}, {"m1"}},
      {"delivered out of the sender's order",
       {{"a", "sent", "m1"}, {"a", "sent", "m2"}, {"h", "delivered", "m2"}, {"h", "delivered", "m1"}}, {"m1", "m2"}, {},
       {}, {"m1"}},
      {"a message sent again keeps its first place", {{"a", "sent", "m1"}, {"a", "sent", "m1"}, {"a", "sent", "m2"}},
       {"m1", "m2"}, {}, {}, {}},
      {"two senders interleaved keep each one's order",
       {{"a", "sent", "a1"}, {"b", "sent", "b1"}, {"a", "sent", "a2"}, {"b", "sent", "b2"}}, {"b1", "a1", "b2", "a2"},
       {}, {}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    HistoryReport r = checked(dir, c.steps, c.stored);
    const SessionFindings& f = r.sessions["s1"];
    EXPECT_EQ(f.lost, c.lost) << c.name;
    EXPECT_EQ(f.doubled, c.doubled) << c.name;
    EXPECT_EQ(f.reordered, c.reordered) << c.name;
    // The report must be clean exactly when all three expected lists are empty.
    EXPECT_EQ(r.clean(), c.lost.empty() && c.doubled.empty() && c.reordered.empty()) << c.name << "\n" << r.summary();
  }
}

TEST(HistoryChecker, ASessionNotRecordedIsCheckedForItsDeliveriesOnly) {
  TempDir dir;
  {
    // The inner scope ends both logs before they are read below.
    ClientLog sender(dir.path() / "x.log", "x"), receiver(dir.path() / "y.log", "y");
    for (const char* m : {"m1", "m2", "m3"}) sender.sent("room", m);
    // m2 arrives after m3, which was sent later, so it is reordered; its second arrival makes it
    // doubled. Each list names it once.
    for (const char* m : {"m1", "m3", "m2", "m2"}) receiver.delivered("room", m);
  }
  // With no entry for "room", the delivered messages are not lost, unlike in the case "delivered
  // and missing".
  HistoryReport r = checkHistory({dir.path() / "x.log", dir.path() / "y.log"}, {});
  EXPECT_TRUE(r.sessions["room"].lost.empty());
  EXPECT_EQ(r.sessions["room"].doubled, std::vector<std::string>{"m2"});
  EXPECT_EQ(r.sessions["room"].reordered, std::vector<std::string>{"m2"});  // m1 and m3 came in order
}

TEST(HistoryChecker, ReadsTheRecordedContentsOfASessionFile) {
  TempDir dir;
  dir.write("s.json", R"({"messages":[{"role":"user","content":"m1"},{"role":"assistant","content":"m2"}]})");
  EXPECT_EQ(recordedContents(dir.path() / "s.json"), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(recordedContents(dir.path() / "missing.json").empty());
}

}  // namespace
}  // namespace halyx::testing
