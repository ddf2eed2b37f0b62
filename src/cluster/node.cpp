#include "cluster/node.hpp"

#include <algorithm>
#include <tuple>

#include "cluster/kv_presence.hpp"
#include "cluster/names.hpp"
#include "cluster/nats_bus.hpp"
#include "cluster/replicas.hpp"
#include "foundation/logger/log.hpp"
#include "hub/hub.hpp"
#include "protocol/events.hpp"
#include "router/router.hpp"

namespace halyx::cluster {

ClusterNode::ClusterNode(ClusterOptions options, Hub& hub)
    : options_(std::move(options)),
      hub_(hub),
      registry_(hub.registry()),
      delivery_(hub.delivery()),
      membership_(hub.membership()) {}

Result<std::unique_ptr<ClusterNode>> ClusterNode::start(const ClusterOptions& options, Hub& hub,
                                                        moderator::Moderator* moderator) {
  if (!isPlainName(options.name) || !isPlainName(options.nodeId))
    return fail("cluster: name and node_id must be 1 to 64 letters, digits, \"-\" or \"_\"");
  std::unique_ptr<ClusterNode> node(new ClusterNode(options, hub));
  ClusterNode* self = node.get();
  auto client = nats::connect({.servers = options.natsUrls,
                               .name = "halyx " + options.name + "/" + options.nodeId,
                               .noEcho = true,
                               .onConnectionChange = [self](bool connected) {
                                 if (connected)
                                   Log("cluster: reconnected to NATS at {{u}}", "u", self->client_->connectedServer());
                                 else
                                   Log("cluster: lost the connection to NATS; reconnecting to any of {{u}}", "u",
                                       nats::shownServers(self->options_.natsUrls));
                                 if (connected) self->reconnected();
                               }});
  if (!client) return fail(Error::wrap("cluster", client.error()));
  node->client_ = std::move(*client);
  node->bus_ = std::make_unique<NatsBus>(*node->client_, options.name,
                                         [self](const std::string& channel, SharedText text, Audience audience) {
                                           self->received(channel, text, audience);
                                         },
                                         // Deliveries reach the bus only once presence is open.
                                         [self] { return self->presence_->everyNodeReadsPacks(); });
  auto floors = KvFloors::open(*node->client_, options.name, options.nodeId, replicasFor(options.natsUrls.size()));
  if (!floors) return fail(Error::wrap("cluster", floors.error()));
  node->floors_ = std::move(*floors);
  node->floorSharing_ = std::make_unique<FloorSharing>(
      *node->floors_,
      [self](const std::string& channel) {
        return self->presence_->agentsElsewhere() || self->presence_->remoteCount(channel) > 0;
      },
      *node->client_, moderator, options.floorIdle);
  auto presence = KvPresence::open(
      *node->client_,
      {.cluster = options.name,
       .node = options.nodeId,
       .replicas = replicasFor(options.natsUrls.size()),
       .silenceLimit = options.heartbeatEvery * options.missedHeartbeats,
       .followedPrefix = std::string(router::kDedicatedPrefix),
       .agentsSeen = [self] { self->floorSharing_->agentsSeen(); },
       .remoteChannelSeen = [self](const std::string& channel) {
         self->floorSharing_->shareFloorsIn(channel);
         if (!channel.starts_with(router::kDedicatedPrefix)) return;
         std::lock_guard lk(self->mu_);
         self->pullInto_.push_back(channel);
         self->wake_.notify_one();
       },
       .otherEntry = [self](const nats::KvEntry& e) { self->floors_->apply(e); },
       .nodeGone = [self](const std::string& gone) { self->floors_->releaseFloorsOf(gone); }});
  if (!presence) return fail(Error::wrap("cluster", presence.error()));
  node->presence_ = std::move(*presence);
  auto pools = PoolRecords::open(*node->client_, *node->presence_,
                                 {.cluster = options.name,
                                  .node = options.nodeId,
                                  .replicas = replicasFor(options.natsUrls.size())});
  if (!pools) return fail(Error::wrap("cluster", pools.error()));
  node->pools_ = std::move(*pools);
  if (auto beat = node->presence_->heartbeat(); !beat) return fail(Error::wrap("cluster", beat.error()));
  // Members this node had before a restart are gone; nobody else noticed, as its heartbeat went on.
  auto leftover = node->presence_->leftoverOfEarlierRun();
  node->announceDeparture(leftover, true);
  for (const auto& c : leftover) (void)node->presence_->announce(c.channel, {});
  for (const auto& channel : node->presence_->remoteChannels(router::kDedicatedPrefix)) node->pullInto_.push_back(channel);
  hub.setClusterLink(*node);
  hub.setSharedPools(node->pools_.get());
  if (moderator) {
    moderator->setSharedFloors(node->floorSharing_.get());
    // Chosen among every node's members, the recipients cross the bus named: the node where
    // they are delivers to them alone, as a single process does.
    moderator->setMembersElsewhere([self](const std::string& channel) {
      std::vector<storage::MemberInfo> members;
      for (auto& m : self->presence_->remoteMembers(channel))
        members.push_back({.participantID = std::move(m.id), .username = std::move(m.name), .kind = std::move(m.kind)});
      return members;
    });
  }
  node->floorSharing_->start();
  node->thread_ = std::thread([self] { self->run(); });
  Log("cluster: node {{n}} joined cluster {{c}} through {{u}}", "n", options.nodeId, "c", options.name, "u",
      node->client_->connectedServer());
  return node;
}

ClusterNode::~ClusterNode() { stop(std::chrono::steady_clock::now()); }

bool ClusterNode::connected() const { return client_->connected(); }

void ClusterNode::stop(std::chrono::steady_clock::time_point deadline) {
  // Connections that are closing leave their channels the usual way, the other nodes told by it.
  // A connection counts until its cleanup has told them, which is after it left the registry.
  while (hub_.liveConnections() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  if (floorSharing_) floorSharing_->stop();
  if (!presence_) return;
  departed_ = true;
  if (!client_->connected()) {
    Log("cluster: NATS is unreachable; the other nodes will count this node's members gone once its heartbeats stop");
    return;
  }
  // Members still here at the deadline leave with this node, and nobody else will say so: the
  // other nodes hear it now. What the hub forwards from here on stays here.
  std::vector<ChannelMembers> staying;
  for (const auto& channel : registry_.channels()) {
    staying.push_back({channel, membersHere(channel)});
  }
  announceDeparture(staying, false);
  // The departures go out ahead of the presence they make stale.
  bus_->drain(std::chrono::seconds(2));
  presence_->withdraw(std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  bus_->drain(std::chrono::seconds(2));
  (void)client_->flush(2000);
}

bool ClusterNode::forward(const std::string& channel, const SharedText& text, const Audience& audience) {
  // Published even where no other node is known to have members: a member who joined there a
  // moment ago is not known here yet, and must not miss what follows its join.
  if (!departed_) bus_->publish(channel, *text, audience);
  return true;
}

void ClusterNode::received(const std::string& channel, const SharedText& text, const Audience& audience) {
  if (followingAll_.load(std::memory_order_relaxed) && channel.starts_with(router::kDedicatedPrefix)) {
    bool known;
    {
      std::lock_guard lk(pulledMu_);
      known = pulled_.contains(channel);
    }
    if (!known) {
      membership_.pullAgentsInto(channel);
      if (!registry_.agentsIn(channel).empty()) {
        std::lock_guard lk(pulledMu_);
        pulled_.insert(channel);
      }
    }
  }
  delivery_.deliverLocally(channel, text, audience);
}

void ClusterNode::membersChanged(const std::string& channel) {
  // A channel is followed before its first member's join is told anyone (the subscription goes
  // out ahead of the event on the one connection), so whatever another node sends after hearing
  // of the join comes here. Only leaving it waits for the thread.
  {
    std::lock_guard follow(followMu_);
    if (!registry_.members(channel).empty()) bus_->follow(channel);
  }
  std::lock_guard lk(mu_);
  changed_.insert(channel);
  agentsChanged_ = true;
  wake_.notify_one();
}

size_t ClusterNode::remoteMemberCount(const std::string& channel) { return presence_->remoteCount(channel); }

std::vector<std::string> ClusterNode::remoteUserChannels() {
  return presence_->remoteChannels(router::kDedicatedPrefix);
}

void ClusterNode::run() {
  auto nextBeat = std::chrono::steady_clock::now() + options_.heartbeatEvery;
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait_until(lk, nextBeat, [&] {
      return stopping_ || (client_->connected() && (!changed_.empty() || !pullInto_.empty() || agentsChanged_));
    });
    // What is pending when the node stops is withdrawn with everything else.
    if (stopping_) return;
    // Without NATS every call would wait out its time limit: changes wait for the connection,
    // and are published again in full when it is back.
    if (!client_->connected()) {
      nextBeat = std::chrono::steady_clock::now() + options_.heartbeatEvery;
      continue;
    }
    std::set<std::string> changed;
    changed.swap(changed_);
    std::deque<std::string> pulls;
    pulls.swap(pullInto_);
    bool agentsChanged = std::exchange(agentsChanged_, false);
    lk.unlock();
    for (const auto& channel : pulls) membership_.pullAgentsInto(channel);
    {
      std::lock_guard relock(mu_);
      changed.merge(changed_);
      changed_.clear();
    }
    publishMembers(changed);
    if (agentsChanged) publishAgents(false);
    if (std::chrono::steady_clock::now() >= nextBeat && client_->connected()) {
      nextBeat = std::chrono::steady_clock::now() + options_.heartbeatEvery;
      auto revived = presence_->heartbeat();
      if (!revived) {
        Log("cluster: heartbeat failed: {{e}}", "e", revived.error());
      } else if (*revived) {
        Log("cluster: this node had been declared gone; publishing its members again");
        auto all = registry_.channels();
        publishMembers(std::set<std::string>(all.begin(), all.end()));
        publishAgents(true);
      }
      publishAgents(false);
      for (const auto& departed : presence_->claimSilentNodes()) announceDeparture(departed.channels, true);
    }
    lk.lock();
  }
}

void ClusterNode::reconnected() {
  if (!presence_) return;  // still starting
  // Nobody could beat while the server was away: silence counts from now.
  presence_->forgiveSilence();
  floorSharing_->reconnected();
  std::lock_guard lk(mu_);
  for (auto& channel : registry_.channels()) changed_.insert(std::move(channel));
  agentsChanged_ = true;
  wake_.notify_one();
}

std::vector<Member> ClusterNode::membersHere(const std::string& channel) const {
  std::vector<Member> members;
  for (const auto& m : registry_.roster(channel)) members.push_back({m.id, std::string(kindText(m.kind)), m.username});
  return members;
}

void ClusterNode::publishMembers(const std::set<std::string>& channels) {
  if (channels.empty()) return;
  std::vector<std::pair<std::string, std::vector<Member>>> rosters;
  for (const auto& channel : channels) {
    std::lock_guard follow(followMu_);
    auto members = membersHere(channel);
    if (members.empty()) {
      bus_->unfollow(channel);
      std::lock_guard lk(pulledMu_);
      pulled_.erase(channel);
    } else
      bus_->follow(channel);
    rosters.emplace_back(channel, std::move(members));
  }
  // Once the server has the subscriptions, the others may learn of the members: what they send
  // after seeing them reaches them.
  if (auto st = client_->flush(2000); !st) Log("cluster: {{e}}", "e", st.error());
  for (const auto& [channel, members] : rosters) {
    if (!client_->connected()) {
      // Published again in full once the connection is back.
      std::lock_guard lk(mu_);
      changed_.insert(channel);
      continue;
    }
    if (auto st = presence_->announce(channel, members); !st)
      Log("cluster: publishing the members of {{c}} failed: {{e}}", "c", channel, "e", st.error());
  }
}

void ClusterNode::publishAgents(bool always) {
  std::vector<Follower> agents;
  for (const auto& a : registry_.registeredAgents())
    agents.push_back({a->participantID, a->scope.everyChannel(), a->scope.patterns(), a->pool ? a->pool->nameOf(a.get()) : ""});
  std::sort(agents.begin(), agents.end(),
            [](const Follower& x, const Follower& y) { return std::tie(x.id, x.member) < std::tie(y.id, y.member); });
  if (!always && agents == agentsPublished_) return;
  // Every channel is followed before the others learn of the agents, and the agents are
  // withdrawn before the channels are left: whatever a node sends once it counts them here
  // reaches them.
  if (!agents.empty()) {
    bus_->followAll(true);
    followingAll_ = true;
    if (auto st = client_->flush(2000); !st) Log("cluster: {{e}}", "e", st.error());
  }
  if (auto st = presence_->announceAgents(agents); !st) {
    Log("cluster: publishing this node's agents failed: {{e}}", "e", st.error());
    return;  // tried again with the next change or heartbeat

  }
  if (agents.empty()) {
    followingAll_ = false;
    bus_->followAll(false);
  }
  agentsPublished_ = std::move(agents);
}

void ClusterNode::announceDeparture(const std::vector<ChannelMembers>& channels, bool ofAnotherNode) {
  for (const auto& [channel, members] : channels) {
    // Each event counts the members left after it.
    size_t base = presence_->remoteCount(channel) + (ofAnotherNode ? registry_.members(channel).size() : 0);
    for (size_t i = 0; i < members.size(); ++i) {
      auto text = std::make_shared<const std::string>(
          protocol::encodeUserLeft(channel, members[i].id, static_cast<int64_t>(base + members.size() - 1 - i)));
      if (ofAnotherNode) delivery_.deliverLocally(channel, text, {});
      bus_->publish(channel, *text, {});
    }
  }
}

}  // namespace halyx::cluster
