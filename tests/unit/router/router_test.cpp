#include "router/router.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "channel_config/channel_config.hpp"
#include "unit/storage/store_fixture.hpp"

namespace halyx::router {
namespace {

namespace bj = boost::json;
using Ids = std::vector<std::string>;

class MessageRouterTest : public storage::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfgDir.write("default.yaml", "moderator: {enabled: true, strategy: direct}\n");
    channelcfg::SetConfigDir(cfgDir.path().string());
    ASSERT_TRUE(channels->AddMember("#general", "h1", "Hu", "human"));
    ASSERT_TRUE(channels->AddMember("#general", "a1", "A", "agent"));
    router = std::make_unique<MessageRouter>(messages.get(), *channels, sessions.get(), &moderator);
  }
  // The directory is set through a free function and so outlives the fixture; clearing it keeps a
  // later test from reading this test's folder.
  void TearDown() override { channelcfg::SetConfigDir(""); }

  // The text must be a valid JSON object: parse throws on bad JSON and as_object on any other kind
  // of value, before the router is reached.
  Result<Routed> route(const std::string& json, SenderInfo sender) {
    return router->RouteMessage(bj::parse(json).as_object(), sender);
  }
  std::string title(const std::string& session) {
    auto s = sessions->GetSession(session);
    return s && *s ? (*s)->title : "<none>";
  }

  testing::TempDir cfgDir;
  // Declared before the router, which is given its address, so that it is destroyed after the
  // router.
  moderator::Moderator moderator;
  std::unique_ptr<MessageRouter> router;
  SenderInfo human{"h1", "Hu", {"#general"}};
  SenderInfo agent{"a1", "A", {"#general"}};
};

// Rows differ from a routable message in one respect, so the expected text shows which check
// refused it. The JSON escapes are decoded before routing: the router sees one backslash in "a\b"
// and a real NUL after the "a". A list holding only "#user_", with nothing after the prefix, does
// not count as a dedicated channel.
TEST_F(MessageRouterTest, RefusesWhatCannotBeRouted) {
  struct Case {
    std::string json;
    SenderInfo sender;
    std::string error;
  } cases[] = {
      {R"({"payload":{"type":"chat"}})", human, "missing channel"},
      {R"({"channel":"","payload":{"type":"chat"}})", human, "missing channel"},
      {R"({"channel":7,"payload":{"type":"chat"}})", human, "missing channel"},
      {R"({"channel":"general"})", human, "missing payload"},
      {R"({"channel":"general","payload":"chat"})", human, "invalid payload format"},
      {R"({"channel":"general","payload":null})", human, "invalid payload format"},
      {R"({"channel":"general","payload":{}})", human, "missing payload type"},
      {R"({"channel":"general","payload":{"type":""}})", human, "missing payload type"},
      {R"({"channel":"general","payload":{"type":3}})", human, "missing payload type"},
      {R"({"channel":"general","payload":{"type":"chat"}})", {"h1", "Hu", {}}, "not in channel"},
      {R"({"channel":"lobby","payload":{"type":"chat"}})", {"h1", "Hu", {"#team"}}, "not in channel"},
      {R"({"channel":"lobby","payload":{"type":"chat"}})", {"h1", "Hu", {"#user_"}}, "not in channel"},
      // Names that become file and directory names must each be one path component.
      {R"({"channel":"general","session_id":"../../#user_43","payload":{"type":"chat"}})", human, "invalid session_id"},
      {R"({"channel":"general","session_id":"..","payload":{"type":"stop_stream"}})", human, "invalid session_id"},
      {R"({"channel":"general","session_id":"a\\b","payload":{"type":"chat"}})", human, "invalid session_id"},
      {R"({"channel":"general","session_id":"a\u0000","payload":{"type":"chat"}})", human, "invalid session_id"},
      {R"({"channel":"general","session_id":")" + std::string(129, 's') + R"(","payload":{"type":"chat"}})", human,
       "invalid session_id"},
      {R"({"channel":"../general","payload":{"type":"chat"}})", human, "invalid channel"},
      {R"({"channel":"gen\neral","payload":{"type":"chat"}})", human, "invalid channel"},
  };
  for (const auto& c : cases) {
    auto r = route(c.json, c.sender);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);  // nothing made for a refused message
}

// The client's id, from and unix_millis are replaced by the router, while its recipients are
// filtered: 5 is not a string and is dropped, "zz" stays although no such member was added.
TEST_F(MessageRouterTest, SettlesChannelRecipientsAndStamps) {
  auto r = route(R"({"channel":"general","id":"mine","from":"x","unix_millis":1,"to":["a1",5,"zz"],
                     "session_id":"S1","payload":{"type":"chat","data":{"content":"hey"}}})",
                 human);
  ASSERT_TRUE(r) << r.error().message();
  const auto& e = r->envelope;
  EXPECT_EQ(e.channel, "#general");
  EXPECT_EQ(e.to, (Ids{"a1", "zz"}));  // given by the sender, kept by the strategy
  EXPECT_EQ(e.from, "h1");
  EXPECT_EQ(e.fromUsername, "Hu");
  EXPECT_EQ(e.sessionID, "S1");
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_NE(e.id, "mine");
  // The client sent 1, so a value this large shows the time was set anew, and in milliseconds: a
  // count in seconds would be a thousand times smaller.
  EXPECT_GT(e.unixMillis, 1'700'000'000'000);
  EXPECT_FALSE(r->info.isNewSession);
  EXPECT_EQ(title("S1"), "<none>");  // a given session is used unchanged

  // A human writing elsewhere lands in the dedicated channel.
  r = route(R"({"channel":"#lobby","to":"a1","payload":{"type":"ping","data":{"n":1}}})", {"h1", "Hu", {"#user_7"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->envelope.channel, "#user_7");
  EXPECT_TRUE(r->envelope.to.empty());          // "to" that is not a list
  EXPECT_TRUE(r->envelope.sessionID.empty());   // only chat gets a session
  EXPECT_EQ(bj::serialize(r->envelope.payload.data), R"({"n":1})");
  EXPECT_TRUE(route(R"({"channel":"#lobby","payload":{"type":"ping"}})", {"h1", "Hu", {"#user_7"}})->envelope.payload.data.is_null());

  // The moderator chooses the recipients of chat without "to": everyone else in the channel.
  r = route(R"({"channel":"general","session_id":"S2","payload":{"type":"chat","data":{"content":"x"}}})", agent);
  ASSERT_TRUE(r);
  // The members are h1 and a1; the sender a1 is left out, which leaves h1.
  EXPECT_EQ(r->envelope.to, (Ids{"h1"}));
}

TEST_F(MessageRouterTest, CreatesAndTitlesSessions) {
  auto r = route(R"({"channel":"general","payload":{"type":"chat","data":{"content":"  Plan the trip  "}}})", human);
  ASSERT_TRUE(r);
  std::string s = r->envelope.sessionID;
  EXPECT_EQ(s.size(), 36u);
  EXPECT_NE(s, r->envelope.id);
  EXPECT_TRUE(r->info.isNewSession);
  EXPECT_EQ(r->info.generatedTitle, "Plan the trip");
  EXPECT_EQ(title(s), "Plan the trip");

  r = route(R"({"channel":"general","session_id":")" + s + R"(","payload":{"type":"chat","data":{"content":"more"}}})",
            human);
  EXPECT_FALSE(r->info.isNewSession);
  EXPECT_EQ(r->info.generatedTitle, "");
  EXPECT_EQ(title(s), "Plan the trip");

  // No usable content leaves the new title; the next message with content gives one.
  r = route(R"({"channel":"general","payload":{"type":"chat","data":{"content":""}}})", human);
  s = r->envelope.sessionID;
  EXPECT_TRUE(r->info.isNewSession);
  EXPECT_EQ(title(s), "新会话");
  route(R"({"channel":"general","session_id":")" + s + R"(","payload":{"type":"chat","data":"text"}})", human);
  EXPECT_EQ(title(s), "新会话");
  r = route(R"({"channel":"general","session_id":")" + s + R"(","payload":{"type":"chat","data":{"content":"Now"}}})",
            human);
  EXPECT_EQ(r->info.generatedTitle, "Now");

  // Content sent as parts (attached files): the first text part gives the title.
  r = route(R"j({"channel":"general","payload":{"type":"chat","data":{"content":[)j"
            R"j({"type":"image_url","image_url":{"url":"/api/files/a.png"}},{"type":"text","text":" About this "},)j"
            R"j({"type":"text","text":"[b.pdf](/api/files/b.pdf)"}]}}})j",
            human);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info.generatedTitle, "About this");

  // While the agent answers in a session, the human's message there is held.
  ASSERT_TRUE(route(R"({"channel":"general","session_id":"busy","payload":{"type":"chat","data":{"content":"x"}}})", agent));
  auto held = route(R"({"channel":"general","session_id":"busy","payload":{"type":"chat","data":{"content":"x"}}})", human);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "message held by moderator");
  EXPECT_TRUE(isHeld(held.error()));
}

// Which messages may keep their routing waiting on the session store, as what the router knows of
// a session grows: only those are routed off the I/O thread, so a "no" that is wrong would put a
// database wait back there, and a "yes" that is wrong costs a hop to the blocking pool.
TEST_F(MessageRouterTest, KnowsWhichMessagesMayWaitOnTheStore) {
  auto msg = [](const std::string& session, const std::string& type, const std::string& content = "x") {
    std::string sid = session.empty() ? "" : R"("session_id":")" + session + R"(",)";
    return R"({"channel":"general",)" + sid + R"("payload":{"type":")" + type + R"(","data":{"content":")" + content +
           R"("}}})";
  };
  auto waits = [&](const std::string& json) { return router->mayWaitOnStore(bj::parse(json).as_object()); };
  // Another node, or the sessions API, made this one: the store holds it, untitled.
  ASSERT_TRUE(sessions->CreateSession("made-elsewhere", "#general", "新会话", "h1"));
  ASSERT_TRUE(sessions->CreateSession("titled-elsewhere", "#general", "Trip", "h1"));
  struct Step {
    std::string json;
    bool waits;          // before this message is routed
    bool wantsRouting;   // route it, so that the router learns from it
  } steps[] = {
      {msg("", "chat"), true, false},                        // a session to create
      {msg("", "typing"), false, false},                     // nothing to create for other types
      {R"({"channel":"general","payload":"bad"})", false, false},
      {msg("nowhere", "typing"), true, true},                // the owner is not known yet
      {msg("nowhere", "typing"), false, false},              // learnt: not in the store
      {msg("nowhere", "chat"), false, true},                 // a session the store lacks needs no title
      {msg("made-elsewhere", "chat", ""), true, true},       // owner unknown, then no content to title
      {msg("made-elsewhere", "typing"), false, false},
      {msg("made-elsewhere", "chat"), true, true},           // still untitled: this one titles it
      {msg("made-elsewhere", "chat"), false, false},
      {msg("titled-elsewhere", "chat"), true, true},         // its title comes with the owner
      {msg("titled-elsewhere", "chat"), false, false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(waits(step.json), step.waits) << step.json;
    if (step.wantsRouting) {
      ASSERT_TRUE(route(step.json, human)) << step.json;
    }
  }
  EXPECT_EQ(title("made-elsewhere"), "x");
  EXPECT_EQ(title("titled-elsewhere"), "Trip");

  // A session this router made waits until it has its title.
  auto r = route(msg("", "chat", ""), human);
  ASSERT_TRUE(r && r->info.isNewSession);
  EXPECT_TRUE(waits(msg(r->envelope.sessionID, "chat")));
  EXPECT_FALSE(waits(msg(r->envelope.sessionID, "typing")));

  // Without a session store nothing waits.
  MessageRouter storeless(messages.get(), *channels, nullptr, &moderator);
  EXPECT_FALSE(storeless.mayWaitOnStore(bj::parse(msg("", "chat")).as_object()));
  EXPECT_FALSE(storeless.mayWaitOnStore(bj::parse(msg("anything", "chat")).as_object()));
}

// The limit is 20 characters, not bytes: 20 digits stay whole, 21 become 20 plus "...", and 21
// Chinese characters of three bytes each are cut at the same place. A byte that is not valid UTF-8
// counts as one character; it turns into U+FFFD when the text is cut and stays as it was when the
// text is short. The literals are split after \xff because the hex escape would otherwise take in
// the digits or letters that follow.
TEST(GenerateTitle, TrimsAndCutsByCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Hello world  ", "Hello world"},
      {"\t\r\nline\n", "line"},
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901", "12345678901234567890..."},
      {"一二三四五六七八九十一二三四五六七八九十一", "一二三四五六七八九十一二三四五六七八九十..."},
      {"\xff" "234567890123456789012", "\xef\xbf\xbd" "2345678901234567890..."},
      {"\xff" "bc", "\xff" "bc"},
      {"   ", ""},
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},  // only the four ASCII blanks are stripped
  };
  for (const auto& c : cases) EXPECT_EQ(generateTitleFromContent(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halyx::router
