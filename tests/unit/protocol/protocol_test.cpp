/*
 * Pins the exact JSON text written for events and envelopes, and the kinds that inbound text is
 * sorted into. Encoder checks compare whole strings, so key order, escaping and the choice between
 * null, empty and absent are part of what is fixed. Envelope tests also go the other way: one
 * finds the payload inside encoded text, another decodes and encodes again and compares the bytes.
 * Inbound tests pass raw text to classify and look at the kind and, where it matters, the parsed
 * body. The tests share no state and can run in any order.
 */
#include "protocol/events.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "protocol/envelope.hpp"
#include "protocol/inbound.hpp"

namespace halyx::protocol {
namespace {

// Key order depends on the encoder: the first five put type first, while hold and ack have their
// keys in alphabetical order, which puts type last.
TEST(Events, ExactEncodings) {
  EXPECT_EQ(encodeConnected("user_1", "human"), R"({"type":"connected","data":{"participant_id":"user_1","kind":"human"}})");
  EXPECT_EQ(encodeJoin("#ops", 2), R"({"type":"join","channel":"#ops","member_count":2})");
  EXPECT_EQ(encodeUserJoined("#u", "agent_1", "agent", "A<B>", 3),
            R"({"type":"user_joined","channel":"#u","participant_id":"agent_1","kind":"agent","username":"A\u003cB\u003e","member_count":3})");
  EXPECT_EQ(encodeUserLeft("#u", "user_1", 0), R"({"type":"user_left","channel":"#u","participant_id":"user_1","member_count":0})");
  EXPECT_EQ(NewRateLimitError(3),
            R"({"type":"error","data":{"code":"RATE_LIMITED","message":"Rate limited. Try again in 3s.","retry_after":3}})");
  EXPECT_EQ(encodeHold(), R"({"message":"请等待当前对话结束后再发送消息","type":"message_hold"})");
  // Empty session fields are written as empty strings here, whereas encodeEnvelope leaves out an
  // empty session_id.
  EXPECT_EQ(encodeAck("m1", "", ""), R"({"message_id":"m1","session_id":"","session_title":"","type":"message_ack"})");
}

TEST(Events, HistoryResponse) {
  HistoryResponse r{.id = "i", .channel = "#c", .sessionID = "s", .requester = "user_1", .unixMillis = 5};
  // Unset messages encode as null, not []; the requester becomes the single entry of the to list.
  EXPECT_EQ(encodeHistoryResponse(r),
            R"({"channel":"#c","from":"parlora","id":"i","payload":{"data":{"is_compressed":false,"messages":null,)"
            R"("session_id":"s"},"type":"history_response"},"session_id":"s","to":["user_1"],"unix_millis":5})");
  r.messages = {{"system", "sum"}, {"user", "a&b"}};
  r.compressed = true;
  EXPECT_EQ(encodeHistoryResponse(r),
            R"({"channel":"#c","from":"parlora","id":"i","payload":{"data":{"is_compressed":true,"messages":[)"
            R"({"content":"sum","role":"system"},{"content":"a\u0026b","role":"user"}],)"
            R"("session_id":"s"},"type":"history_response"},"session_id":"s","to":["user_1"],"unix_millis":5})");
}

TEST(Envelope, OptionalSessionNullRecipientsAndSortedData) {
  // With no session and no recipients, session_id is absent and to is null. The data is parsed
  // with b before a and must come out sorted, inside the nested object too, with 2.50 shortened to
  // 2.5.
  EnvelopeMessage e{"id1", "#c", "", "user_1", "Ann", {}, 1700000000000, {"chat", boost::json::parse(R"({"x":{"b":1,"a":2.50},"role":"user","content":"<b>"})")}};
  EXPECT_EQ(encodeEnvelope(e),
            R"({"id":"id1","channel":"#c","from":"user_1","from_username":"Ann","to":null,"unix_millis":1700000000000,)"
            R"("payload":{"type":"chat","data":{"content":"\u003cb\u003e","role":"user","x":{"a":2.5,"b":1}}}})");
  e.sessionID = "s1";
  e.to = {"agent_1"};
  // A session that is set has a fixed place, between channel and from.
  EXPECT_NE(encodeEnvelope(e).find(R"("channel":"#c","session_id":"s1","from")"), std::string::npos);
  EXPECT_NE(encodeEnvelope(e).find(R"("to":["agent_1"])"), std::string::npos);
}

TEST(Events, OpenRunsCarryPiecesAsTheyWereEncoded) {
  OpenRunsAnswer a{.id = "i", .channel = "#c", .sessionID = "s", .requester = "user_1", .unixMillis = 5};
  // Unlike the messages of a history response, an empty run list is [] and not null.
  EXPECT_EQ(encodeOpenRuns(a), R"({"channel":"#c","from":"parlora","id":"i","payload":{"data":{"runs":[],)"
                               R"("session_id":"s"},"type":"open_runs"},"session_id":"s","to":["user_1"],"unix_millis":5})");
  const std::vector<std::string_view> pieces = {R"({"content":"a\u003c","index":0,"status":"reply"})",
                                                R"({"content":"b","index":1,"status":"reply"})"};
  a.runs = {{"agent_1", "E<cho", pieces}, {"agent_2", "", {}}};
  EXPECT_EQ(encodeOpenRuns(a),
            R"({"channel":"#c","from":"parlora","id":"i","payload":{"data":{"runs":[)"
            R"({"from":"agent_1","from_username":"E\u003ccho","pieces":[{"content":"a\u003c","index":0,"status":"reply"},)"
            R"({"content":"b","index":1,"status":"reply"}]},{"from":"agent_2","from_username":"","pieces":[]}],)"
            R"("session_id":"s"},"type":"open_runs"},"session_id":"s","to":["user_1"],"unix_millis":5})");
}

// The payload of an encoded envelope is found without parsing, whatever its strings hold.
TEST(Envelope, EncodedPayloadIsFoundInTheText) {
  // Both the username and the content hold text that looks like the keys being searched for.
  // Encoding puts a backslash before their quotes, and that is what tells them from the real
  // payload and data keys.
  EnvelopeMessage e{"id1", "#c", "s1", "agent_1", R"(x,"payload":{"type":"chat","data":1}})", {}, 1,
                    {"chat", boost::json::parse(R"({"content":"\",\"data\":}}","index":0})")}};
  std::string text = encodeEnvelope(e);
  EncodedPayload p = encodedPayload(text);
  EXPECT_EQ(p.type, "chat");
  EXPECT_EQ(p.data, R"({"content":"\",\"data\":}}","index":0})");
  EXPECT_EQ(boost::json::parse(p.data), e.payload.data);
  // The type comes back as it stands in the text, so x"y keeps its backslash. A null payload gives
  // the four letters null, which differs from the empty data that means nothing was found.
  e.payload = {"x\"y", nullptr};
  EXPECT_EQ(encodedPayload(encodeEnvelope(e)).type, R"(x\"y)");
  EXPECT_EQ(encodedPayload(encodeEnvelope(e)).data, "null");
  for (const char* other : {"", R"({"type":"join","channel":"#c","member_count":1})", R"({"payload":{"type":"chat"}})"})
    EXPECT_TRUE(encodedPayload(other).data.empty()) << other;
}

// Envelopes cross between processes as their encoding: reading one back and encoding it again
// gives the same bytes; anything that is not an envelope is refused.
TEST(Envelope, ReadsBackWhatItWrote) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  // Values a round trip could alter: escaped angle brackets, non-ASCII text, a negative exponent,
  // an integer above 2^53 that a double would round, and a bare string or null as the whole data.
  for (const char* data : {R"({"content":"\u003cb\u003e é \u2028","status":"reply","index":12})",
                           R"({"x":{"b":1,"a":-2.5e-7,"big":123456789012345678},"list":[null,true,"s"]})", "\"text\"", "null"}) {
    for (bool withSession : {false, true}) {
      EnvelopeMessage e{"id1", "#c", withSession ? "s1" : "", "agent_1", "Bot", {"user_1", "user_2"}, 1700000000123,
                        {"chat", boost::json::parse(data)}};
      auto back = decodeEnvelope(encodeEnvelope(e));
      ASSERT_TRUE(back) << data;
      EXPECT_EQ(encodeEnvelope(*back), encodeEnvelope(e)) << data;
      // An absent session_id must read back as an empty string, so the session is compared by
      // itself as well.
      EXPECT_EQ(back->sessionID, e.sessionID);
    }
  }
  boost::json::parse_options deeply;
  // Boost.JSON stops at 32 levels by default, so even building this value of 300 nested arrays
  // needs a higher limit; decodeEnvelope has to read that depth as well.
  deeply.max_depth = 1000;
  EnvelopeMessage nested{"id2", "#c", "s", "u", "U", {}, 1, {"chat", boost::json::parse(deep, {}, deeply)}};
  ASSERT_TRUE(decodeEnvelope(encodeEnvelope(nested)));
  for (const char* bad : {"", "[]", "{}", R"({"id":"x","channel":"#c"})", R"({"channel":"#c","payload":{}})", "{\"id\""})
    EXPECT_FALSE(decodeEnvelope(bad)) << bad;
}

TEST(Inbound, Classification) {
  using K = Inbound::Kind;
  // Top-level null is routed while other values that are not objects are malformed. A join counts
  // as one even if its channel has the wrong type, so whoever handles it must check the channel,
  // as the hasText call below does.
  struct Case {
    std::string text;
    K kind;
  } cases[] = {
      {"null", K::Route},
      {"[]", K::Malformed},
      {"5", K::Malformed},
      {"{oops", K::Malformed},
      {R"({"type":"join","channel":5})", K::Join},
      {R"({"type":"leave","channel":"#a"})", K::Leave},
      {R"({"channel":"#a","payload":{"type":"chat","data":{}}})", K::Chat},
      {R"({"type":"stop_stream","channel":"#a","payload":{"type":"stop_stream"}})", K::Route},
      {R"({"channel":"#a","payload":{"type":"request_history","data":{"session_id":"s"}}})", K::RequestHistory},
      {R"({"channel":"#a","payload":{"type":"request_open_runs","data":{"session_id":"s"}}})", K::RequestOpenRuns},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text).kind, c.kind) << c.text;
  EXPECT_FALSE(hasText(classify(R"({"type":"join","channel":5})").body, "channel"));
}

// Valid JSON that a strict reader refuses is read, and numbers no double can hold are not.
TEST(Inbound, LoneSurrogatesDeepNestingAndHugeNumbers) {
  // Pastes text between the quotes of a JSON string, so a doubled backslash in these literals is a
  // single one in the JSON. A message of another kind returns a marker, which fails the comparison
  // instead of throwing from at().
  auto content = [](const std::string& text) {
    Inbound in = classify(R"({"channel":"#a","payload":{"type":"chat","data":{"content":")" + text + R"("}}})");
    EXPECT_EQ(in.kind, Inbound::Kind::Chat) << text;
    if (in.kind != Inbound::Kind::Chat) return std::string("<malformed>");
    return std::string(in.body.at("payload").at("data").at("content").as_string());
  };
  const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  // A string cut inside an emoji, as browsers send it.
  EXPECT_EQ(content("hi \\ud83d"), "hi " + kReplacement);
  // A low half followed by two high halves forms no pair, so each of the three gets its own
  // replacement character.
  EXPECT_EQ(content("\\ude00 x \\ud83d\\ud83d"), kReplacement + " x " + kReplacement + kReplacement);
  EXPECT_EQ(content("\\ud83d\\ude00"), "\xF0\x9F\x98\x80");         // a proper pair stays itself
  EXPECT_EQ(content("\\\\ud83d"), "\\ud83d");                          // an escaped backslash, not an escape
  EXPECT_EQ(content("\\ud83d\\n\\\"q\\\""), kReplacement + "\n\"q\"");  // other escapes kept

  std::string deep = std::string(16000, '[') + std::string(16000, ']');
  Inbound nested = classify(R"({"channel":"#a","payload":{"type":"chat","data":)" + deep + "}}");
  EXPECT_EQ(nested.kind, Inbound::Kind::Chat);

  // The largest double is about 1.8e308. A number beyond it makes the whole message malformed,
  // also with a minus sign or inside an array.
  for (const char* number : {"1e400", "-1E309", "1.5e999", "[2e308]"})
    EXPECT_EQ(classify(R"({"channel":"#a","payload":{"type":"chat","data":{"n":)" + std::string(number) + "}}}").kind,
              Inbound::Kind::Malformed)
        << number;
  // 401 digits overflow a double without any exponent being written.
  std::string hugeInteger = "1" + std::string(400, '0');
  EXPECT_EQ(classify(R"({"payload":{"type":"chat","data":)" + hugeInteger + "}}").kind, Inbound::Kind::Malformed);
  // Still accepted: 1e308 fits, 1e-400 is too small rather than too large, and the 30-digit
  // integer exceeds 64 bits but not the range of a double.
  for (const char* number : {"1e308", "1e-400", "123456789012345678901234567890"})
    EXPECT_EQ(classify(R"({"channel":"#a","payload":{"type":"chat","data":{"n":)" + std::string(number) + "}}}").kind,
              Inbound::Kind::Chat)
        << number;
  // The text ends right after a lone surrogate, with string and objects still open: replacing the
  // surrogate must not make cut-off JSON pass.
  EXPECT_EQ(classify(R"({"channel":"#a","payload":{"type":"chat","data":"\ud83d)").kind, Inbound::Kind::Malformed);
}

}  // namespace
}  // namespace halyx::protocol
