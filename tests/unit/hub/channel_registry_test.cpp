#include "hub/channel_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace halyx {
namespace {

using Ids = std::set<std::string>;

// Plays membership scenarios on a registry of plain participants: humans h1 and h2 (each in its
// own channel, as the hub puts them) and agents a1 and a2.
class ChannelRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Participant> p(const std::string& id) {
    auto& slot = people[id];
    if (!slot) slot = std::make_shared<Participant>(id, id[0] == 'a' ? ParticipantKind::Agent : ParticipantKind::Human);
    return slot;
  }
  // A human joins its own channel and every registered agent follows, as the hub does.
  void humanJoins(const std::string& id) {
    registry->join(p(id), "#" + id);
    registry->joinAgentsTo("#" + id);
  }
  // An agent registers, joins every live channel and then its own.
  void agentJoins(const std::string& id, const std::string& channel) {
    registry->addAgent(p(id));
    registry->joinEveryChannel(p(id));
    registry->join(p(id), channel);
  }
  // Who a broadcast in the channel reaches, the sender left out.
  Ids broadcastFrom(const std::string& sender, const std::string& channel) {
    Ids ids;
    if (auto all = registry->everyoneIn(channel))
      for (const auto& r : *all)
        if (r.participant->participantID != sender) ids.insert(r.participant->participantID);
    return ids;
  }
  Ids ids(const std::vector<std::shared_ptr<Participant>>& ps) {
    Ids out;
    for (const auto& x : ps) out.insert(x->participantID);
    return out;
  }

  std::unique_ptr<ChannelRegistry> registry = std::make_unique<ChannelRegistry>();
  std::map<std::string, std::shared_ptr<Participant>> people;
};

TEST_F(ChannelRegistryTest, BroadcastsReachTheRightMembersWhateverTheJoinOrder) {
  struct Step {
    std::string who, channel;  // an agent's channel, or "" for a human
  };
  struct Case {
    std::vector<Step> joins;
    std::map<std::string, std::pair<std::string, Ids>> expected;  // channel -> sender, receivers
    std::map<std::string, ChannelScope> scopes = {};  // agents whose keys name their channels
  } cases[] = {
      // Agents first: humans joining later pull them into their channels.
      {{{"a1", "#lobby"}, {"a2", "#lobby"}, {"h1", ""}, {"h2", ""}},
       {{"#h1", {"h1", {"a1", "a2"}}}, {"#h2", {"a2", {"h2", "a1"}}}, {"#lobby", {"a1", {"a2"}}}}},
      // Humans first: an agent joining later is put into every live channel.
      {{{"h1", ""}, {"h2", ""}, {"a1", "#lobby"}},
       {{"#h1", {"h1", {"a1"}}}, {"#h2", {"a1", {"h2"}}}, {"#lobby", {"a1", {}}}}},
      // Mixed: the second agent joins after one human only.
      {{{"a1", "#lobby"}, {"h1", ""}, {"a2", "#team"}, {"h2", ""}},
       {{"#h1", {"h1", {"a1", "a2"}}}, {"#h2", {"h2", {"a1", "a2"}}}, {"#lobby", {"a1", {"a2"}}},
        {"#team", {"a2", {}}}}},  // an agent's own channel pulls in no other agent
      // Scoped agents are pulled only where their keys allow: a1 into #h1 alone, a2 into every
      // #h channel (live ones at its join, and later ones) but not #lobby.
      {{{"h1", ""}, {"a1", "#lobby"}, {"a2", "#team"}, {"h2", ""}},
       {{"#h1", {"h1", {"a1", "a2"}}}, {"#h2", {"h2", {"a2"}}}, {"#lobby", {"a1", {}}}, {"#team", {"a2", {}}}},
       {{"a1", ChannelScope({"#h1", "lobby"})}, {"a2", ChannelScope({"#h*", "team"})}}},
  };
  for (const auto& c : cases) {
    registry = std::make_unique<ChannelRegistry>();
    people.clear();
    for (const auto& [id, scope] : c.scopes) p(id)->scope = scope;
    for (const auto& s : c.joins) s.channel.empty() ? humanJoins(s.who) : agentJoins(s.who, s.channel);
    for (const auto& [channel, expect] : c.expected)
      EXPECT_EQ(broadcastFrom(expect.first, channel), expect.second) << channel;
    // A human is in its own channel only.
    for (const auto& s : c.joins)
      if (s.channel.empty()) EXPECT_EQ(registry->channelsOf(*p(s.who)), Ids{"#" + s.who});
  }
}

TEST_F(ChannelRegistryTest, TargetedDeliveryAgentsAndRoutingViews) {
  agentJoins("a1", "#lobby");
  humanJoins("h1");
  agentJoins("a2", "#lobby");
  EXPECT_EQ(ids(registry->addressed("#h1", {"a2", "h1", "nobody"})), (Ids{"a2", "h1"}));
  EXPECT_EQ(ids(registry->addressed("#h1", {"h2"})), Ids{});
  EXPECT_EQ(ids(registry->agentsIn("#h1")), (Ids{"a1", "a2"}));
  registry->setUsername(p("h1"), "Hu");
  // Routing sees the requested channel when the sender is in it, else its own channel.
  EXPECT_EQ(registry->routingView(*p("h1"), "#h1", "#h").second, Ids{"#h1"});
  EXPECT_EQ(registry->routingView(*p("h1"), "#lobby", "#h").second, Ids{"#h1"});
  EXPECT_EQ(registry->routingView(*p("h1"), "#lobby", "#h").first, "Hu");
  EXPECT_EQ(registry->routingView(*p("a1"), "#lobby", "#user_").second, Ids{"#lobby"});
  EXPECT_EQ(registry->routingView(*p("a1"), "#nowhere", "#user_").second, Ids{});
}

TEST_F(ChannelRegistryTest, LeavingAndRemovalKeepCountsAndChannelLists) {
  agentJoins("a1", "#lobby");
  humanJoins("h1");
  humanJoins("h2");
  auto text = [&](const std::string& id, const std::string& channel) {
    auto all = registry->everyoneIn(channel);
    for (const auto& r : *all)
      if (r.participant->participantID == id) return r.channelsText ? *r.channelsText : std::string("[]");
    return std::string("<absent>");
  };
  EXPECT_EQ(text("a1", "#lobby"), "[#h1 #h2 #lobby]");
  EXPECT_EQ(registry->leave(p("a1"), "#h2"), 1u);
  EXPECT_EQ(registry->leave(p("a1"), "#h2"), std::nullopt);  // no longer in it
  EXPECT_EQ(text("a1", "#lobby"), "[#h1 #lobby]");         // the list follows the change

  // A second connection of the same agent keeps its floors when the first goes.
  auto twin = std::make_shared<Participant>("a1", ParticipantKind::Agent);
  registry->addAgent(twin);
  auto first = registry->remove(p("a1"));
  EXPECT_FALSE(first.lastAgentOfItsID);
  std::map<std::string, size_t> left(first.left.begin(), first.left.end());
  EXPECT_EQ(left, (std::map<std::string, size_t>{{"#h1", 1}, {"#lobby", 0}}));
  EXPECT_TRUE(registry->remove(twin).lastAgentOfItsID);
  EXPECT_FALSE(registry->everyoneIn("#lobby"));  // an empty channel is gone
  EXPECT_EQ(registry->channelCount(), 2u);      // #h1 and #h2
  auto human = registry->remove(p("h1"));
  EXPECT_FALSE(human.lastAgentOfItsID);
  EXPECT_EQ(registry->channelCount(), 1u);
}

// Broadcasts share one member list per channel until something changes it: every change a
// delivery would show (a member in or out, a member's channel list) gives the next broadcast a
// fresh list, and a list already handed out stays as it was.
TEST_F(ChannelRegistryTest, SharedMemberListsFollowEveryChange) {
  // Who is in #lobby, each with its channel list as delivery logs show it.
  auto lobby = [&] {
    std::map<std::string, std::string> out;
    if (auto all = registry->everyoneIn("#lobby"))
      for (const auto& r : *all) out[r.participant->participantID] = r.channelsText ? *r.channelsText : "[]";
    return out;
  };
  using Lobby = std::map<std::string, std::string>;
  agentJoins("a1", "#lobby");
  agentJoins("a2", "#lobby");
  auto before = registry->everyoneIn("#lobby");
  EXPECT_EQ(registry->everyoneIn("#lobby"), before);  // unchanged: the same list
  struct Case {
    const char* change;
    std::function<void()> apply;
    Lobby expected;
  } cases[] = {
      {"a member joins another channel", [&] { humanJoins("h1"); },
       {{"a1", "[#h1 #lobby]"}, {"a2", "[#h1 #lobby]"}}},
      {"a member leaves another channel", [&] { registry->leave(p("a2"), "#h1"); },
       {{"a1", "[#h1 #lobby]"}, {"a2", "[#lobby]"}}},
      {"a new member", [&] { registry->join(p("h1"), "#lobby"); },
       {{"a1", "[#h1 #lobby]"}, {"a2", "[#lobby]"}, {"h1", "[#h1 #lobby]"}}},
      {"a member leaves", [&] { registry->leave(p("a1"), "#lobby"); }, {{"a2", "[#lobby]"}, {"h1", "[#h1 #lobby]"}}},
      {"a member is removed", [&] { registry->remove(p("h1")); }, {{"a2", "[#lobby]"}}},
      {"the last member leaves", [&] { registry->leave(p("a2"), "#lobby"); }, {}},
      {"the channel is made again", [&] { registry->join(p("a1"), "#lobby"); }, {{"a1", "[#h1 #lobby]"}}},
  };
  for (const auto& c : cases) {
    c.apply();
    EXPECT_EQ(lobby(), c.expected) << c.change;
  }
  // The first list, still held by a broadcast under way, is as it was.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 2u);
}

}  // namespace
}  // namespace halyx
