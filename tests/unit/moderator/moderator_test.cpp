#include "moderator/moderator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include "channel_config/channel_config.hpp"
#include "unit/storage/store_fixture.hpp"

namespace halyx::moderator {
namespace {

using Ids = std::vector<std::string>;

// Channels: #direct moderated (direct), #off not moderated, #serial moderated with an empty order.
class ModeratorTest : public storage::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfgDir.write("direct.yaml", "moderator: {enabled: true, strategy: direct}\n");
    cfgDir.write("off.yaml", "moderator: {enabled: false}\n");
    cfgDir.write("serial.yaml", "moderator: {enabled: true, strategy: serial_pipeline}\n");
    cfgDir.write("broken.yaml", "moderator: [unclosed\n");
    channelcfg::SetConfigDir(cfgDir.path().string());
    for (const char* ch : {"#direct", "#off", "#serial", "#broken"}) {
      ASSERT_TRUE(channels->AddMember(ch, "h1", "Hu", "human"));
      ASSERT_TRUE(channels->AddMember(ch, "a1", "A", "agent"));
      ASSERT_TRUE(channels->AddMember(ch, "a2", "B", "agent"));
    }
  }
  void TearDown() override { channelcfg::SetConfigDir(""); }

  static protocol::EnvelopeMessage chat(std::string from, std::string channel, std::string session,
                                        std::string data = R"({"content":"hi"})", std::string type = "chat") {
    protocol::EnvelopeMessage e;
    e.id = "m";
    e.from = std::move(from);
    e.fromUsername = "name";
    e.channel = std::move(channel);
    e.sessionID = std::move(session);
    e.payload.type = std::move(type);
    e.payload.data = boost::json::parse(data);
    return e;
  }
  RoutingDecision process(Moderator& m, const protocol::EnvelopeMessage& e) {
    auto d = m.ProcessMessage(e, *channels);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : RoutingDecision{};
  }
  bool streaming(Moderator& m, const std::string& session) {
    auto s = m.GetSpeakerState(session);
    return s && s->isStreaming;
  }

  testing::TempDir cfgDir;
};

TEST_F(ModeratorTest, FloorFollowsTheStateTable) {
  Moderator m;
  // An agent's delivered message takes the floor; everyone else in the session is held.
  auto d = process(m, chat("a1", "#direct", "S", R"({"content":"piece","status":"reply"})"));
  EXPECT_EQ(d.action, "deliver");
  EXPECT_THAT(d.targets, ::testing::UnorderedElementsAre("h1", "a2"));
  EXPECT_EQ(m.GetSpeakerState("S")->speakerID, "a1");
  EXPECT_EQ(process(m, chat("h1", "#direct", "S")).action, "hold");
  EXPECT_EQ(process(m, chat("a2", "#direct", "S")).action, "hold");
  // A finished from someone else is held too and releases nothing.
  EXPECT_EQ(process(m, chat("a2", "#direct", "S", R"({"content":"","status":"finished"})")).action, "hold");
  EXPECT_EQ(process(m, chat("a1", "#direct", "S")).action, "deliver");
  EXPECT_EQ(process(m, chat("h1", "#direct", "T")).action, "deliver");  // another session
  EXPECT_EQ(process(m, chat("h1", "#direct", "")).action, "deliver");   // no session: never held
  EXPECT_FALSE(m.GetSpeakerState("T"));  // a human never takes the floor

  // "finished" from the holder releases and goes as addressed.
  auto fin = chat("a1", "#direct", "S", R"({"content":"x","status":"finished"})");
  fin.to = {"h1"};
  d = process(m, fin);
  EXPECT_EQ(d.action, "deliver");
  EXPECT_EQ(d.targets, (Ids{"h1"}));
  EXPECT_FALSE(m.GetSpeakerState("S"));
  EXPECT_EQ(process(m, chat("h1", "#direct", "S")).action, "deliver");
}

TEST_F(ModeratorTest, StopStreamEndsTheTurnButKeepsTheRecord) {
  Moderator m;
  auto stop = chat("h1", "#direct", "S", R"({"reason":"user_requested"})", "stop_stream");
  EXPECT_EQ(process(m, stop).action, "drop");  // nobody holds S

  process(m, chat("a1", "#direct", "S"));
  auto d = process(m, stop);
  EXPECT_EQ(d.action, "deliver");
  EXPECT_EQ(d.targets, (Ids{"a1"}));
  ASSERT_TRUE(m.GetSpeakerState("S"));
  EXPECT_FALSE(streaming(m, "S"));
  EXPECT_EQ(process(m, chat("h1", "#direct", "S")).action, "deliver");  // may speak again
  EXPECT_EQ(process(m, stop).targets, (Ids{"a1"}));                     // still goes to the last holder
  // Not streaming: any finished removes the record.
  process(m, chat("a2", "#direct", "S", R"({"content":"","status":"error"})"));
  EXPECT_FALSE(m.GetSpeakerState("S"));
}

TEST_F(ModeratorTest, WhereTheFloorIsNotTaken) {
  Moderator m;
  // Moderator disabled: delivered as addressed, never a floor; a finished still releases.
  auto d = process(m, chat("a1", "#off", "S"));
  EXPECT_EQ(d.action, "deliver");
  EXPECT_TRUE(d.targets.empty());
  EXPECT_FALSE(m.GetSpeakerState("S"));
  m.SetSpeakerState("S", SpeakerState{"a2", "S", std::chrono::steady_clock::now(), true});
  process(m, chat("a2", "#off", "S", R"({"content":"","status":"finished"})"));
  EXPECT_FALSE(m.GetSpeakerState("S"));

  // A strategy that chooses nobody gives no floor.
  d = process(m, chat("a1", "#serial", "S"));
  EXPECT_TRUE(d.targets.empty());
  EXPECT_EQ(d.delay, 1000);
  EXPECT_FALSE(m.GetSpeakerState("S"));

  // A configuration that cannot be loaded: delivered as addressed, no floor.
  d = process(m, chat("a1", "#broken", "S"));
  EXPECT_EQ(d.action, "deliver");
  EXPECT_FALSE(m.GetSpeakerState("S"));
  EXPECT_FALSE(m.getOrCreateConfig("#broken"));
  ASSERT_TRUE(m.getOrCreateConfig("#direct"));

  // Payloads other than chat and stop_stream are never judged.
  d = process(m, chat("h1", "#direct", "S", "{}", "typing"));
  EXPECT_EQ(d.action, "deliver");
}

TEST_F(ModeratorTest, FloorsEndWithTheirHolder) {
  Moderator m(std::chrono::milliseconds(200));
  process(m, chat("a1", "#direct", "S"));
  process(m, chat("a1", "#direct", "T"));
  process(m, chat("a2", "#direct", "U"));
  m.ReleaseFloorsOf("a1");
  EXPECT_FALSE(m.GetSpeakerState("S"));
  EXPECT_FALSE(m.GetSpeakerState("T"));
  EXPECT_TRUE(m.GetSpeakerState("U"));

  EXPECT_EQ(process(m, chat("h1", "#direct", "U")).action, "hold");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // The holder fell silent: the session is free, and the next agent to answer takes it.
  EXPECT_EQ(process(m, chat("a1", "#direct", "U")).action, "deliver");
  EXPECT_EQ(m.GetSpeakerState("U")->speakerID, "a1");
}

// A cluster node's store may lack the members of other nodes (or hold a stale list of them):
// the strategies choose among those the cluster names too, each member once.
TEST_F(ModeratorTest, StrategiesChooseAmongTheMembersOfOtherNodesToo) {
  cfgDir.write("converge.yaml", "moderator: {enabled: true, strategy: broadcast_convergence}\n");
  ASSERT_TRUE(channels->AddMember("#converge", "h1", "Hu", "human"));
  ASSERT_TRUE(channels->AddMember("#converge", "a2", "B", "agent"));
  Moderator m;
  m.setMembersElsewhere([](const std::string&) {
    return std::vector<storage::MemberInfo>{
        {.participantID = "a2", .username = "B", .kind = "agent"},  // also in this node's store
        {.participantID = "r1", .username = "", .kind = "agent"},   // not pulled in there yet
        {.participantID = "rh", .username = "Re", .kind = "human"}};
  });
  struct Case {
    const char* channel;
    const char* from;
    Ids targets;
  } cases[] = {
      {"#direct", "h1", {"a1", "a2", "r1", "rh"}},
      {"#converge", "h1", {"a2", "r1"}},  // a human's message: to the agents
      {"#converge", "a2", {"h1", "rh"}},  // an agent's: to the humans, wherever they are
  };
  for (const auto& c : cases) {
    auto d = process(m, chat(c.from, c.channel, ""));
    EXPECT_EQ(d.action, "deliver") << c.channel << " " << c.from;
    EXPECT_THAT(d.targets, ::testing::UnorderedElementsAreArray(c.targets)) << c.channel << " " << c.from;
  }
  // Alone (nothing elsewhere), only the store counts.
  Moderator alone;
  EXPECT_THAT(process(alone, chat("h1", "#direct", "")).targets, ::testing::UnorderedElementsAre("a1", "a2"));
}

TEST(SelectStrategy, OptionsAndNames) {
  auto opts = [](const char* json) { return boost::json::parse(json).as_object(); };
  auto timeout = [&](const char* json) {
    auto s = selectStrategy("broadcast_convergence", opts(json));
    auto* converge = dynamic_cast<BroadcastConvergenceStrategy*>(s.get());
    return converge ? converge->timeoutMs() : -1;
  };
  EXPECT_EQ(timeout(R"({"timeout_ms":3000.0})"), 3000);
  EXPECT_EQ(timeout(R"({"timeout_ms":3000.9})"), 3000);
  EXPECT_EQ(timeout(R"({"timeout_ms":3000})"), 5000);  // an integer in the file is not read
  EXPECT_EQ(timeout("{}"), 5000);

  auto serial = selectStrategy("serial_pipeline", opts(R"({"participants_order":["a2",7,"a1"]})"));
  protocol::EnvelopeMessage e;
  e.from = "a1";
  EXPECT_EQ(serial->Execute(e, {})->targets, (Ids{"a2", "a1"}));
  EXPECT_TRUE(selectStrategy("serial_pipeline", opts(R"({"participants_order":"a2"})"))->Execute(e, {})->targets.empty());

  for (const char* name : {"round_robin", "direct", ""}) {
    auto s = selectStrategy(name, {});
    EXPECT_TRUE(dynamic_cast<DirectStrategy*>(s.get())) << name;
  }
}

}  // namespace
}  // namespace halyx::moderator
