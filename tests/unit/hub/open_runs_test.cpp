#include "hub/open_runs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "protocol/envelope.hpp"

namespace halyx {
namespace {

namespace bj = boost::json;

protocol::EnvelopeMessage chat(const std::string& session, const std::string& from, const std::string& data,
                               std::vector<std::string> to = {}) {
  return {"id", "#user_1", session, from, from == "user_1" ? "Ann" : "Echo", std::move(to), 1, {"chat", bj::parse(data)}};
}

protocol::EnvelopeMessage piece(const std::string& session, const std::string& from, int index, const std::string& text,
                                const char* status = "reply") {
  return chat(session, from,
              R"({"content":")" + text + R"(","index":)" + std::to_string(index) + R"(,"status":")" + status + R"("})");
}

// Delivered as this node delivers it: with the text it was sent as.
void deliver(OpenRuns& runs, const protocol::EnvelopeMessage& e) {
  runs.delivered(e, std::make_shared<const std::string>(protocol::encodeEnvelope(e)));
}

// The pieces of the session's runs, "from: data, data | from: ...".
std::string shown(const OpenRuns& runs, const std::string& session) {
  std::string out;
  for (const auto& r : runs.snapshot("#user_1", session)) {
    if (!out.empty()) out += " | ";
    out += r.from + "(" + r.fromUsername + "):";
    for (auto p : r.pieces) out += " " + std::string(p);
  }
  return out;
}

TEST(OpenRuns, KeepsPiecesAsDeliveredUntilTheRunEnds) {
  struct Step {
    const char* what;
    protocol::EnvelopeMessage e;
    bool elsewhere;  // delivered by another node
    std::string expected;
  };
  const std::string p0 = R"({"content":"Steam ","index":0,"role":"assistant","status":"reply"})";
  const std::string p1 = R"({"content":"rises","index":1,"status":"reply"})";
  std::vector<Step> steps = {
      {"a person's message is no piece", chat("s", "user_1", R"({"content":"hi"})"), false, ""},
      {"thinking is a passing notice", chat("s", "agent_a", R"({"status":"thinking"})"), false, ""},
      {"a run starts at index 0 only", piece("s", "agent_a", 3, "late"), false, ""},
      {"the first piece, members sorted", chat("s", "agent_a", R"({"status":"reply","role":"assistant","index":0,"content":"Steam "})"),
       false, "agent_a(Echo): " + p0},
      {"another node's piece of the same run", chat("s", "agent_a", p1), true, "agent_a(Echo): " + p0 + " " + p1},
      {"reasoning is kept", piece("s", "agent_b", 0, "hm", "reasoning"), false,
       "agent_a(Echo): " + p0 + " " + p1 + R"( | agent_b(Echo): {"content":"hm","index":0,"status":"reasoning"})"},
      {"finished ends its sender's run only", chat("s", "agent_a", R"({"content":"","status":"finished"})"), false,
       R"(agent_b(Echo): {"content":"hm","index":0,"status":"reasoning"})"},
      {"an error ends it", chat("s", "agent_b", R"({"content":"x","status":"error"})"), true, ""},
  };
  OpenRuns runs({});
  for (const auto& step : steps) {
    if (step.elsewhere)
      runs.deliveredElsewhere(protocol::encodeEnvelope(step.e));
    else
      deliver(runs, step.e);
    EXPECT_EQ(shown(runs, "s"), step.expected) << step.what;
  }
  EXPECT_EQ(runs.runCount(), 0u);
}

TEST(OpenRuns, StopsAndNewRepliesEndWhatWasKept) {
  OpenRuns runs({});
  deliver(runs, piece("s", "agent_a", 0, "a0"));
  deliver(runs, piece("s", "agent_b", 0, "b0"));
  deliver(runs, piece("t", "agent_a", 0, "t0"));
  // Out of order on the way in, in index order on the way out.
  deliver(runs, piece("s", "agent_a", 2, "a2"));
  deliver(runs, piece("s", "agent_a", 1, "a1"));
  ASSERT_EQ(runs.snapshot("#user_1", "s").size(), 2u);
  auto a = runs.snapshot("#user_1", "s")[0];
  ASSERT_EQ(a.pieces.size(), 3u);
  EXPECT_NE(a.pieces[1].find("a1"), std::string_view::npos);
  EXPECT_NE(a.pieces[2].find("a2"), std::string_view::npos);
  // Another channel's session of the same name is another session.
  EXPECT_TRUE(runs.snapshot("#user_2", "s").empty());

  // A person's stop addressed to its speaker ends that speaker's run, here and on other nodes.
  auto stop = chat("s", "user_1", "{}", {"agent_a"});
  stop.payload = {"stop_stream", bj::parse(R"({"reason":"user_requested"})")};
  runs.deliveredElsewhere(protocol::encodeEnvelope(stop));
  EXPECT_EQ(runs.snapshot("#user_1", "s").size(), 1u);
  // Its later pieces do not bring back half a run.
  deliver(runs, piece("s", "agent_a", 3, "a3"));
  EXPECT_EQ(runs.snapshot("#user_1", "s").size(), 1u);
  // A new reply of agent_b from the start replaces its old one.
  deliver(runs, piece("s", "agent_b", 0, "again"));
  ASSERT_EQ(runs.snapshot("#user_1", "s").size(), 1u);
  ASSERT_EQ(runs.snapshot("#user_1", "s")[0].pieces.size(), 1u);
  EXPECT_NE(runs.snapshot("#user_1", "s")[0].pieces[0].find("again"), std::string_view::npos);
  // Stopped without an ending delivered (a bound, a disconnect, an idle floor).
  runs.ended("#user_1", "s", "agent_b");
  EXPECT_TRUE(runs.snapshot("#user_1", "s").empty());
  // A stop without recipients ends every run of its session.
  deliver(runs, piece("t", "agent_b", 0, "tb"));
  stop.sessionID = "t";
  stop.to.clear();
  deliver(runs, stop);
  EXPECT_EQ(runs.runCount(), 0u);
}

TEST(OpenRuns, BoundsHold) {
  // The reply bound: a run whose text would pass it is let go whole, never kept cut.
  OpenRuns reply({.replyBytes = 10});
  deliver(reply, piece("s", "agent_a", 0, "12345"));
  deliver(reply, piece("s", "agent_a", 1, "67890"));
  EXPECT_EQ(reply.snapshot("#user_1", "s")[0].pieces.size(), 2u);
  deliver(reply, piece("s", "agent_a", 2, "x"));
  EXPECT_TRUE(reply.snapshot("#user_1", "s").empty());
  deliver(reply, piece("s", "agent_a", 3, "y"));
  EXPECT_TRUE(reply.snapshot("#user_1", "s").empty());

  // Runs on one shard: the one fed least recently goes first.
  OpenRuns few({.runs = 3, .shards = 1});
  for (const char* s : {"s1", "s2", "s3"}) deliver(few, piece(s, "agent_a", 0, "x"));
  deliver(few, piece("s1", "agent_a", 1, "y"));
  deliver(few, piece("s4", "agent_a", 0, "x"));
  EXPECT_EQ(few.runCount(), 3u);
  EXPECT_TRUE(few.snapshot("#user_1", "s2").empty());
  EXPECT_EQ(few.snapshot("#user_1", "s1")[0].pieces.size(), 2u);

  // Bytes: many long runs stay within the bound however many there are.
  OpenRuns small({.bytes = 64 * 1024, .shards = 4});
  const std::string text(1000, 'a');
  for (int s = 0; s < 200; ++s)
    for (int i = 0; i < 5; ++i) deliver(small, piece("s" + std::to_string(s), "agent_a", i, text));
  EXPECT_LE(small.runCount(), 64u * 1024 / 5000);
  EXPECT_GT(small.runCount(), 0u);
  EXPECT_EQ(small.snapshot("#user_1", "s199")[0].pieces.size(), 5u);
}

TEST(OpenRuns, ConcurrentDeliveriesAndSnapshotsAgree) {
  // Sessions spread over the shards, fed by several threads while others read: every snapshot
  // holds a prefix of its run, in index order.
  OpenRuns runs({});
  constexpr int kSessions = 8, kPieces = 500;
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int s = t; s < kSessions; s += 4)
        for (int i = 0; i < kPieces; ++i) deliver(runs, piece("s" + std::to_string(s), "agent_a", i, "p" + std::to_string(i)));
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k)
        for (const auto& r : runs.snapshot("#user_1", "s" + std::to_string(k % kSessions)))
          for (size_t i = 0; i < r.pieces.size(); ++i)
            if (r.pieces[i].find("\"p" + std::to_string(i) + "\"") == std::string_view::npos) wrong = true;
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(runs.snapshot("#user_1", "s5")[0].pieces.size(), static_cast<size_t>(kPieces));
}

}  // namespace
}  // namespace halyx
