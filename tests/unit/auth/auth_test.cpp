/*
 * Checks how a token becomes an identity, from the Bearer prefix through the adapters that verify
 * it. API keys are tested with the real adapter, while two small fakes stand for other services
 * and count their calls. Those counts carry much of the proof: they show that a key was settled
 * without asking the user service, or that an answer came from the cache. Adapters return a
 * Result, so a test looks at either the token's identity or the error message.
 */
#include "auth/token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "auth/apikey.hpp"
#include "auth/cached_adapter.hpp"
#include "auth/composite.hpp"
#include "auth/ums.hpp"
#include "support/process.hpp"

namespace halyx {
namespace {

// An adapter with fixed answers, counting its calls.
class FakeAdapter : public auth::Adapter {
 public:
  explicit FakeAdapter(std::string name, bool accept, std::string username = "")
      : name_(std::move(name)), accept_(accept), username_(std::move(username)) {}
  std::string GetName() const override { return name_; }
  Result<auth::TokenInfo> VerifyToken(const std::string& token) const override {
    ++calls;
    seen = token;
    if (!accept_) return fail(name_ + " refused");
    return auth::TokenInfo{"user_9", "human", username_};
  }
  // Mutable because VerifyToken is const in the interface, yet has to record that it was called
  // and with what.
  mutable int calls = 0;
  mutable std::string seen;

 private:
  std::string name_;
  bool accept_;
  std::string username_;
};

TEST(Authenticate, BearerPrefixAndErrors) {
  FakeAdapter ok("fake", true);
  // The prefix is "Bearer" with its capital and one space. A token that lacks either gets the
  // prefix error; one with nothing after the prefix gets an error of its own.
  struct Case {
    std::string token, error;
  } cases[] = {
      {"", "invalid token format: missing Bearer prefix"},
      {"Bearer ", "empty token"},
      {"bearer abc", "invalid token format: missing Bearer prefix"},
      {"Bearerabc", "invalid token format: missing Bearer prefix"},
  };
  for (const auto& c : cases) {
    auto r = authenticate(ok, c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto r = authenticate(ok, "Bearer  two");
  ASSERT_TRUE(r);
  EXPECT_EQ(ok.seen, " two");  // only the prefix is removed
  EXPECT_EQ(r->participantID, "user_9");

  FakeAdapter no("fake", false);
  auto refused = authenticate(no, "Bearer x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "authentication failed: fake refused");
  // The adapter's own error stays attached as the cause, besides being part of the message.
  ASSERT_NE(refused.error().cause(), nullptr);
}

TEST(APIKeyAdapter, KeysAndIdentity) {
  EXPECT_EQ(auth::NewAPIKeyAdapter({}).error().message(), "no API keys provided");
  EXPECT_EQ(auth::NewAPIKeyAdapter({"  ", "\t"}).error().message(), "no valid API keys after trimming");
  // Configured keys are trimmed, so these two are the same key, and a plain repeat is accepted. A
  // presented token is not trimmed, which is why "key1 " is refused below.
  auto a = auth::NewAPIKeyAdapter({"key1", "key1 "});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->VerifyToken("key1 ").error().message(), "invalid API key");
  EXPECT_EQ((*a)->VerifyToken("").error().message(), "empty API key");
  auto info = (*a)->VerifyToken("key1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, "agent");
  // The identity is derived from the key: agent_ and the first 16 hex digits of its SHA-256. The
  // same key therefore gives the same participant after a restart.
  EXPECT_EQ(info->participantID, auth::agentIDForKey("key1"));
  EXPECT_THAT(info->participantID, ::testing::MatchesRegex("agent_[0-9a-f]{16}"));
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(auth::agentIDForKey("abc"), "agent_ba7816bf8f01cfea");
}

TEST(APIKeyAdapter, EntriesAndReplacingTheKeys) {
  auto made = auth::NewAgentKeyAdapter({{.key = " named ", .name = "Writer", .channels = ChannelScope({"ops"}), .rate = 7},
                                        {.key = "plain"},
                                        {.key = "old"}});
  ASSERT_TRUE(made);
  // A reference to the adapter that made owns, so replaceKeys() below changes the very object the
  // later checks ask.
  auto& keys = **made;
  auto named = keys.entry("named");  // trimmed, with its settings
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Writer");
  EXPECT_EQ(named->rate, 7);
  EXPECT_TRUE(named->channels.allows("#ops"));
  EXPECT_FALSE(named->channels.allows("#user_1"));
  EXPECT_FALSE(keys.entry("nobody"));

  // One key listed twice with other settings is refused, naming the entries and not the key.
  auto twice = auth::NewAgentKeyAdapter({{.key = "dup"}, {.key = "dup ", .name = "Other"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "API key entry 2 repeats the key of entry 1 with other settings");

  // Returns the participant IDs of the keys that are no longer held. Of named, plain and old, the
  // new set keeps plain, so the other two are reported; a changed rate alone does not make a key
  // count as gone.
  auto gone = keys.replaceKeys({{.key = "plain", .rate = 3}, {.key = "new"}});
  ASSERT_TRUE(gone);
  EXPECT_THAT(*gone, ::testing::UnorderedElementsAre(auth::agentIDForKey("named"), auth::agentIDForKey("old")));
  EXPECT_TRUE(keys.VerifyToken("new"));
  EXPECT_EQ(keys.VerifyToken("old").error().message(), "invalid API key");
  EXPECT_EQ(keys.entry("plain")->rate, 3);
  EXPECT_EQ(keys.size(), 2u);

  // A set that could not be built leaves the keys in use.
  EXPECT_EQ(keys.replaceKeys({{.key = " "}}).error().message(), "no valid API keys after trimming");
  EXPECT_TRUE(keys.holds("new"));
  EXPECT_EQ(keys.size(), 2u);
}

TEST(CompositeAdapter, OrderNameAndKeysStayLocal) {
  EXPECT_EQ(auth::NewCompositeAdapter({}).error().message(), "no adapters provided");
  EXPECT_EQ(auth::NewCompositeAdapter({nullptr}).error().message(), "nil adapter in list");

  // Refuses every token, so a success below can come only from the key adapter. It is listed first
  // to show that a configured key is still settled without it.
  auto ums = std::make_shared<FakeAdapter>("ums", false);
  auto keys = *auth::NewAPIKeyAdapter({"agent-key"});
  auto c = auth::NewCompositeAdapter({ums, keys});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->GetName(), "composite(ums+apikey)");

  // A configured key is settled locally: the user service never sees it.
  EXPECT_TRUE((*c)->VerifyToken("agent-key"));
  EXPECT_EQ(ums->calls, 0);
  auto other = (*c)->VerifyToken("unknown");
  ASSERT_FALSE(other);
  // The count goes from 0 to 1 because an unknown token does go to the user service; the error
  // reported is the one from the key adapter.
  EXPECT_EQ(other.error().message(), "all authentication methods failed, last error: invalid API key");
  EXPECT_EQ(ums->calls, 1);

  // With a user service that accepts, a token that is no configured key gets the identity that
  // service returns.
  auto humans = std::make_shared<FakeAdapter>("ums", true);
  auto both = *auth::NewCompositeAdapter({humans, keys});
  EXPECT_EQ(both->VerifyToken("some-token")->participantID, "user_9");
}

TEST(UMSAdapter, UnreachableServiceNamesNoToken) {
  // A port that was just free most likely has no listener, so the request fails without a real
  // service; the two seconds bound the wait.
  auth::UMSAdapter ums("http://127.0.0.1:" + std::to_string(testing::freePort()), std::chrono::seconds(2));
  auto r = ums.VerifyToken("secret-token-value");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("UMS request failed: "));
  EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr("secret-token-value")));
}

// An adapter that accepts the tokens in a set, counting each token's calls.
class CountingAdapter : public auth::Adapter {
 public:
  std::string GetName() const override { return "counting"; }
  Result<auth::TokenInfo> VerifyToken(const std::string& token) const override {
    // Counted before the check, so refusals count too. A token never asked for reads as 0.
    ++calls[token];
    if (!accepted.contains(token)) return fail("refused");
    return auth::TokenInfo{"user_" + token, "human", token};
  }
  std::set<std::string> accepted{"a", "b", "c"};
  mutable std::map<std::string, int> calls;
};

TEST(CachedAdapter, ReusesSuccessesOnlyAndForgetsTheOldestWhenFull) {
  auto inner = std::make_shared<CountingAdapter>();
  // Sixty seconds is far longer than the test runs, so entries leave by the limit of two or by
  // forget(), not by age.
  auth::CachedAdapter cached(inner, std::chrono::seconds(60), 2);
  EXPECT_EQ(cached.GetName(), "counting");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cached.VerifyToken("a")->username, "a");
    EXPECT_FALSE(cached.VerifyToken("refused-one"));  // a refusal is asked again every time
  }
  // Three rounds: the accepted token reached the inner adapter once, the refused one three times.
  EXPECT_EQ(inner->calls["a"], 1);
  EXPECT_EQ(inner->calls["refused-one"], 3);
  ASSERT_TRUE(cached.settledNow("a"));
  // settledNow() answers from what is known and does not ask the inner adapter, so b, not verified
  // so far, has no answer although it would be accepted.
  EXPECT_FALSE(cached.settledNow("b"));

  // Room for two: a third success pushes out the oldest.
  (void)cached.VerifyToken("b");
  (void)cached.VerifyToken("c");
  EXPECT_FALSE(cached.settledNow("a"));
  EXPECT_TRUE(cached.settledNow("b"));
  EXPECT_TRUE(cached.settledNow("c"));

  cached.forget("c");
  EXPECT_FALSE(cached.settledNow("c"));
  (void)cached.VerifyToken("c");
  // One call from filling the cache and one after forget(): the forgotten token had to be verified
  // anew.
  EXPECT_EQ(inner->calls["c"], 2);

  // 0: nothing is reused.
  auth::CachedAdapter off(inner, std::chrono::seconds(0));
  (void)off.VerifyToken("a");
  (void)off.VerifyToken("a");
  // This cache shares the inner adapter, so its two calls add to the one counted earlier for a.
  EXPECT_EQ(inner->calls["a"], 3);
  EXPECT_FALSE(off.settledNow("a"));
}

TEST(CachedAdapter, AgentKeysStaySettledByTheirOwnAdapter) {
  auto keys = *auth::NewAPIKeyAdapter({"agent-key"});
  auth::CachedAdapter cached(keys, std::chrono::seconds(60));
  auto settled = cached.settledNow("agent-key");
  // Two layers: the outer value says whether an answer is known without a remote call, the inner
  // one whether the token is accepted.
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((*settled)->kind, "agent");
  auto refused = cached.settledNow("other");
  // For the key adapter a refusal is a settled answer as well: the outer value is present and
  // holds the error.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error().message(), "invalid API key");
}

TEST(GetUsernameFromToken, MiddlePartOrAdapterName) {
  FakeAdapter named("fake", true, "Ann");
  // The token has three parts separated by underscores, so the name is the middle one and no
  // adapter is asked, as the count of 0 shows. "token" has no such parts, so the name comes from
  // verifying it.
  EXPECT_EQ(getUsernameFromToken(&named, "Bearer sk_bob_123"), "bob");
  EXPECT_EQ(named.calls, 0);
  EXPECT_EQ(getUsernameFromToken(&named, "Bearer token"), "Ann");
  EXPECT_EQ(getUsernameFromToken(&named, ""), "");
  auto keys = *auth::NewAPIKeyAdapter({"plainkey"});
  // The key is valid, but an agent key's identity has no username here, so the result is empty.
  EXPECT_EQ(getUsernameFromToken(keys.get(), "Bearer plainkey"), "");
}

}  // namespace
}  // namespace halyx
