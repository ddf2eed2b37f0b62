/*
 * Keeps a picture of the cluster's nodes, channel members and agents by mirroring a NATS key-value
 * bucket into maps guarded by mu_. Announcements go to the bucket and leave the mirror alone;
 * other nodes' changes come back through the watch into apply(), and the queries read the mirror
 * without a call. open() loads the earlier entries before it sets opened_, after which this node's
 * own member and agent keys are ignored. heartbeat() and claimSilentNodes() depend on each other:
 * while this node's beat fails, it declares nobody gone. mu_ is released before each bucket call
 * and each callback in the settings.
 */
#include "cluster/kv_presence.hpp"

#include <condition_variable>
#include <utility>

#include <boost/json.hpp>

#include "cluster/names.hpp"
#include "foundation/logger/log.hpp"
#include "core/channel_scope.hpp"
#include "core/text_forms.hpp"

namespace halyx::cluster {

namespace bj = boost::json;

namespace {

constexpr std::string_view kGone = "gone";  // a heartbeat key's value once its node is declared gone
// Ends a heartbeat of a node that reads packs of deliveries (the time before it is all a node of
// an earlier version writes).
constexpr std::string_view kReadsPacks = " packs:1";

std::string encodeMembers(const std::vector<Member>& members) {
  bj::array a;
  for (const auto& m : members) a.push_back(bj::object{{"id", m.id}, {"kind", m.kind}, {"name", m.name}});
  return bj::serialize(a);
}

// Text that does not parse, or is no array, gives an empty list. A missing or non-string field
// becomes an empty string and the member is still kept, so counts do not depend on complete
// entries.
std::vector<Member> decodeMembers(std::string_view text) {
  std::vector<Member> out;
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) continue;
    auto field = [&](const char* k) {
      const bj::value* f = item.as_object().if_contains(k);
      return f && f->is_string() ? std::string(f->as_string()) : std::string();
    };
    out.push_back({field("id"), field("kind"), field("name")});
  }
  return out;
}

// "scope" is left out for an agent of every channel. An agent limited to no patterns is written
// with an empty array, which must stay distinct from a missing one.
std::string encodeAgents(const std::vector<Follower>& agents) {
  bj::array a;
  for (const auto& f : agents) {
    bj::object o{{"id", f.id}};
    if (!f.member.empty()) o["member"] = f.member;
    if (!f.everyChannel) {
      bj::array patterns;
      for (const auto& p : f.patterns) patterns.emplace_back(p);
      o["scope"] = std::move(patterns);
    }
    a.push_back(std::move(o));
  }
  return bj::serialize(a);
}

std::vector<Follower> decodeAgents(std::string_view text) {
  std::vector<Follower> out;
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    Follower f;
    if (const bj::value* id = o.if_contains("id"); id && id->is_string()) f.id = std::string(id->as_string());
    if (const bj::value* m = o.if_contains("member"); m && m->is_string()) f.member = std::string(m->as_string());
    // Any array limits the agent, even an empty one: with no patterns, allows() refuses every
    // channel. Items that are not strings are dropped, which can only narrow the scope.
    if (const bj::value* scope = o.if_contains("scope"); scope && scope->is_array()) {
      f.everyChannel = false;
      for (const auto& p : scope->as_array())
        if (p.is_string()) f.patterns.emplace_back(p.as_string());
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool allows(const Follower& f, std::string_view channel) {
  if (f.everyChannel) return true;
  for (const auto& p : f.patterns)
    if (matchesPattern(p, channel)) return true;
  return false;
}

}  // namespace

Result<std::unique_ptr<KvPresence>> KvPresence::open(nats::Client& client, Settings settings) {
  auto bucket = client.keyValue("halyx_" + settings.cluster, {.replicas = settings.replicas});
  if (!bucket) return fail(bucket.error());
  std::unique_ptr<KvPresence> p(new KvPresence(std::move(*bucket), std::move(settings)));
  struct Ready {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the watch's callback, which may still run after a timeout has made open() return
  // and its locals are gone.
  auto ready = std::make_shared<Ready>();
  auto watch = p->bucket_->watchAll([raw = p.get()](const nats::KvEntry& e) { raw->apply(e); },
                                    [ready] {
                                      std::lock_guard lk(ready->mu);
                                      ready->done = true;
                                      ready->cv.notify_all();
                                    });
  if (!watch) return fail(watch.error());
  p->watch_ = std::move(*watch);
  {
    std::unique_lock lk(ready->mu);
    // The predicate covers entries that all arrived before the wait began. On a timeout p is
    // destroyed, and its destructor ends the watch.
    if (!ready->cv.wait_for(lk, std::chrono::seconds(10), [&] { return ready->done; }))
      return fail("presence: the bucket's entries did not arrive within 10 s");
  }
  std::lock_guard lk(p->mu_);
  // With opened_ still false, apply() let this node's own keys in. They are moved to leftover_, so
  // that the mirror does not show an earlier run's members beside the other nodes'.
  for (auto& [channel, nodes] : p->members_)
    if (auto it = nodes.find(p->settings_.node); it != nodes.end()) {
      p->leftover_.push_back({channel, it->second});
      nodes.erase(it);
    }
  // Agents of an earlier run are gone: the key is replaced (or removed) by the first announcement.
  if (p->agents_.erase(p->settings_.node)) p->announced_["a." + p->settings_.node] = 0;
  p->opened_ = true;
  return p;
}

// The watch must end before the members are destroyed: mu_ and the maps are declared after watch_,
// so by default they would go first while a callback could still use them.
KvPresence::~KvPresence() { watch_.reset(); }

// A channel token contains no dot, so the first dot after "m." ends it: "#gen" on node n1 gives
// "m.I2dlbg.n1", which apply() splits the same way.
std::string KvPresence::membersKey(const std::string& channel, const std::string& node) const {
  return "m." + channelToken(channel) + "." + node;
}

void KvPresence::applyAgents(const nats::KvEntry& e) {
  std::string node = e.key.substr(2);
  {
    std::lock_guard lk(mu_);
    if (node == settings_.node && opened_) return;
    size_t before = agents_.contains(node) ? agents_[node].size() : 0;
    std::vector<Follower> published = e.deleted ? std::vector<Follower>{} : decodeAgents(e.value);
    // Has to run before the stored list is replaced, since it finds who left by comparing the two.
    if (auto it = agents_.find(node); it != agents_.end()) noteDeparted(it->second, published);
    // A deleted key removes the entry, while a published empty list keeps an empty one;
    // agentsElsewhere() tells the two apart.
    if (e.deleted)
      agents_.erase(node);
    else
      agents_[node] = std::move(published);
    size_t after = agents_.contains(node) ? agents_[node].size() : 0;
    // Equal counts end here, though the new list is already stored. Going from 0 to 2 agents
    // reaches agentsSeen below; from 2 to 3 is only logged.
    if (after == before) return;
    Log("cluster: node {{n}} has {{k}} agents", "n", node, "k", after);
    if (before != 0) return;
  }
  // Called after mu_ is released: the mutex is not recursive, so a callback that queried this
  // object would otherwise deadlock.
  if (settings_.agentsSeen) settings_.agentsSeen();
}

void KvPresence::apply(const nats::KvEntry& e) {
  std::string_view key = e.key;
  if (key.starts_with("a.")) return applyAgents(e);
  if (!key.starts_with("n.") && !key.starts_with("m.")) {
    if (settings_.otherEntry) settings_.otherEntry(e);
    return;
  }
  std::vector<std::string> seen;
  {
    std::lock_guard lk(mu_);
    if (key.starts_with("n.")) {
      std::string node(key.substr(2));
      // This node's own heartbeat is entered too, which is why the loops over nodes_ that judge
      // other nodes skip settings_.node.
      NodeSeen& n = nodes_[node];
      n.gone = e.deleted || e.value == kGone;
      if (!n.gone) n.readsPacks = e.value.ends_with(kReadsPacks);
      // Silence is measured from arrival on this node's steady clock, not from the time in the
      // value, so differing clocks between machines do not matter. An old entry read at open also
      // gets a full silenceLimit.
      n.lastSeen = std::chrono::steady_clock::now();
      // claimSilentNodes() compares against this revision, so it must follow each beat.
      n.revision = e.revision;
      return;
    }
    if (!key.starts_with("m.")) return;
    auto dot = key.find('.', 2);
    if (dot == std::string_view::npos) return;
    auto channel = channelFromToken(key.substr(2, dot - 2));
    if (!channel) return;
    std::string node(key.substr(dot + 1));
    // This node's own keys matter only as leftovers of an earlier run, read at open.
    if (node == settings_.node && opened_) return;
    auto& nodes = members_[*channel];
    bool hadRemote = false;
    // Taken before the entry is applied: remoteChannelSeen is for a channel going from no remote
    // members to some. If n2 already has members there, n3's first ones are logged but not
    // reported.
    for (const auto& [n, list] : nodes) hadRemote = hadRemote || (n != settings_.node && !list.empty());
    if (e.deleted) {
      nodes.erase(node);
      if (nodes.empty()) members_.erase(*channel);
      return;
    }
    auto& list = nodes[node];
    bool first = list.empty();
    list = decodeMembers(e.value);
    if (first && node != settings_.node && !list.empty()) {
      Log("cluster: {{c}} has members on node {{n}}", "c", *channel, "n", node);
      if (!hadRemote) seen.push_back(*channel);
    }
  }
  if (settings_.remoteChannelSeen)
    for (const auto& c : seen) settings_.remoteChannelSeen(c);
}

// An empty list removes the key instead of storing "[]", and costs no call if the key is not in
// announced_. A put is recorded only once it has succeeded.
Status KvPresence::announce(const std::string& channel, const std::vector<Member>& members) {
  std::string key = membersKey(channel, settings_.node);
  if (members.empty()) {
    {
      std::lock_guard lk(mu_);
      if (!announced_.erase(key)) return {};
    }
    return bucket_->erase(key);
  }
  auto rev = bucket_->put(key, encodeMembers(members));
  if (!rev) return fail(rev.error());
  std::lock_guard lk(mu_);
  announced_[key] = *rev;
  return {};
}

Status KvPresence::announceAgents(const std::vector<Follower>& agents) {
  // Published even when there are none: a node that has no key is of an earlier version.
  std::string key = "a." + settings_.node;
  auto rev = bucket_->put(key, encodeAgents(agents));
  if (!rev) return fail(rev.error());
  std::lock_guard lk(mu_);
  announced_[key] = *rev;
  return {};
}

bool KvPresence::agentsElsewhere() const {
  std::lock_guard lk(mu_);
  for (const auto& [node, seen] : nodes_) {
    if (node == settings_.node || seen.gone) continue;
    auto it = agents_.find(node);
    // A live node without an entry counts as having agents, because nothing proves that it has
    // none; only a published empty list does.
    if (it == agents_.end() || !it->second.empty()) return true;
  }
  return false;
}

// True means that another write had replaced this node's heartbeat and its announcements were
// forgotten, so the caller has to make them again. After a failed spell, the first success
// restarts the others' silence: after 10 s of outage they would all exceed a 3000 ms limit at
// once.
Result<bool> KvPresence::heartbeat() {
  auto beat = beatOnce();
  std::lock_guard lk(mu_);
  if (!beat) {
    beatFailing_ = true;
  } else if (std::exchange(beatFailing_, false)) {
    // Nobody's heartbeat could be stored while this node's was not.
    for (auto& [node, seen] : nodes_) seen.lastSeen = std::chrono::steady_clock::now();
  }
  return beat;
}

Result<bool> KvPresence::beatOnce() {
  std::string key = "n." + settings_.node;
  std::string now = std::to_string(text::unixMillis()) + std::string(kReadsPacks);
  uint64_t last;
  {
    std::lock_guard lk(mu_);
    last = heartbeatRevision_;
  }
  bool revived = false;
  // Revision 0 means no beat has been stored by this run, so the first write is unconditional.
  // Later ones succeed only if the key is unchanged since this node's last beat, which is how a
  // "gone" written by another is noticed.
  auto rev = last ? bucket_->update(key, now, last) : bucket_->put(key, now);
  if (!rev) {
    // Either someone else wrote this node's key (it was declared gone, or the bucket was lost),
    // and this node starts over, or the call itself failed, perhaps after the write was done.
    auto current = bucket_->get(key);
    if (!current) return fail(current.error());
    // The key still has the revision this node knows, so nothing was written: the error is
    // returned and the next beat tries again from the same revision.
    if (*current && (*current)->revision == last) return fail(rev.error());
    // The write went through and only its answer was lost (a busy server): still this node's.
    if (*current && (*current)->value == now) {
      std::lock_guard lk(mu_);
      heartbeatRevision_ = (*current)->revision;
      return false;
    }
    revived = true;
    rev = bucket_->put(key, now);
    if (!rev) return fail(rev.error());
    std::lock_guard lk(mu_);
    // The node that declared this one gone removes its keys, so the record of them no longer
    // holds.
    announced_.clear();
  }
  std::lock_guard lk(mu_);
  heartbeatRevision_ = *rev;
  return revived;
}

// Gone nodes and this one do not count, so a node alone in the cluster gets true.
bool KvPresence::everyNodeReadsPacks() const {
  std::lock_guard lk(mu_);
  for (const auto& [node, seen] : nodes_)
    if (node != settings_.node && !seen.gone && !seen.readsPacks) return false;
  return true;
}

size_t KvPresence::liveNodes() const {
  std::lock_guard lk(mu_);
  size_t live = 1;  // this one, whatever the mirror says of it
  for (const auto& [node, seen] : nodes_)
    if (node != settings_.node && !seen.gone) ++live;
  return live;
}

// Candidates are gathered under mu_, then claimed one by one without it. The result holds only
// nodes this call claimed, with the members they had, so one survivor handles each departure.
std::vector<DepartedNode> KvPresence::claimSilentNodes() {
  std::vector<std::pair<std::string, uint64_t>> silent;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    if (beatFailing_) return {};
    for (const auto& [node, seen] : nodes_)
      if (node != settings_.node && !seen.gone && now - seen.lastSeen > settings_.silenceLimit)
        silent.emplace_back(node, seen.revision);
  }
  std::vector<DepartedNode> claimed;
  for (const auto& [node, revision] : silent) {
    // Only one survivor's compare-and-swap succeeds; the others see "gone" through the watch.
    if (!bucket_->update("n." + node, kGone, revision)) continue;
    Log("cluster: node {{n}} sent no heartbeat for {{ms}} ms and is gone", "n", node, "ms",
        settings_.silenceLimit.count());
    DepartedNode d{node, {}};
    {
      std::lock_guard lk(mu_);
      // Marked at once rather than when the watch brings the entry back, so queries and the next
      // call already see the node as gone.
      nodes_[node].gone = true;
      agents_.erase(node);
      for (auto it = members_.begin(); it != members_.end();) {
        if (auto found = it->second.find(node); found != it->second.end()) {
          d.channels.push_back({it->first, std::move(found->second)});
          it->second.erase(found);
        }
        it = it->second.empty() ? members_.erase(it) : std::next(it);
      }
    }
    if (settings_.nodeGone) settings_.nodeGone(node);
    (void)bucket_->erase("a." + node);
    // A failed removal is logged and the others still go on; the mirror has dropped these members
    // already.
    for (const auto& c : d.channels)
      if (auto st = bucket_->erase(membersKey(c.channel, node)); !st)
        Log("cluster: removing the presence of {{n}} in {{c}} failed: {{e}}", "n", node, "c", c.channel, "e", st.error());
    claimed.push_back(std::move(d));
  }
  return claimed;
}

// Published members come first, then, in channels with followedPrefix, the agents expected from
// nodes that have published no list there. If n2 lists one member of such a channel and n3 has one
// agent allowed in it but no list, seen runs twice.
template <class Seen>
void KvPresence::eachRemoteMember(const std::string& channel, Seen seen) const {
  auto it = members_.find(channel);
  if (it != members_.end())
    for (const auto& [node, list] : it->second)
      if (node != settings_.node)
        for (const auto& m : list) seen(m);
  if (!channel.starts_with(settings_.followedPrefix)) return;
  // A node with agents pulls them into the channel when the first delivery there reaches it:
  // they count from the start, whether or not that node has published them there yet.
  for (const auto& [node, agents] : agents_) {
    if (node == settings_.node) continue;
    if (auto found = nodes_.find(node); found != nodes_.end() && found->second.gone) continue;
    // A published list, even an empty one, stands in for the expectation; without this check
    // agents already pulled in would be counted twice.
    if (it != members_.end() && it->second.contains(node)) continue;
    for (const auto& f : agents)
      if (allows(f, channel)) seen(Member{f.id, "agent", {}});
  }
}

// Counts entries, not distinct ids: an id listed on two nodes counts as two.
size_t KvPresence::remoteCount(const std::string& channel) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  eachRemoteMember(channel, [&](const Member&) { ++n; });
  return n;
}

std::vector<Member> KvPresence::remoteMembers(const std::string& channel) const {
  std::lock_guard lk(mu_);
  std::vector<Member> out;
  eachRemoteMember(channel, [&](const Member& m) { out.push_back(m); });
  return out;
}

std::vector<std::string> KvPresence::remoteChannels(std::string_view prefix) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  // The map is sorted, so channels sharing a prefix lie together and the scan stops at the first
  // one without it. Agents merely expected in a channel do not put it in the result.
  for (auto it = members_.lower_bound(std::string(prefix)); it != members_.end() && it->first.starts_with(prefix); ++it)
    for (const auto& [node, list] : it->second)
      if (node != settings_.node && !list.empty()) {
        out.push_back(it->first);
        break;
      }
  return out;
}

namespace {

std::string poolMemberKey(const std::string& agentID, const std::string& member) { return agentID + "\n" + member; }

// Cuts at the last slash: "n2/7" gives "n2". A name without a slash is returned whole.
std::string nodeOfMember(const std::string& member) { return member.substr(0, member.rfind('/')); }

}  // namespace

// Names in the new list are cleared from departed_ first, then those that were only in the old
// list are added. Agents without a member name are passed over in both.
void KvPresence::noteDeparted(const std::vector<Follower>& before, const std::vector<Follower>& after) {
  std::set<std::string> now;
  for (const auto& f : after)
    if (!f.member.empty()) {
      now.insert(poolMemberKey(f.id, f.member));
      departed_.erase(poolMemberKey(f.id, f.member));  // a name used again by a later run
    }
  for (const auto& f : before) {
    if (f.member.empty()) continue;
    std::string key = poolMemberKey(f.id, f.member);
    // A failed insert means the departure is already noted, and it is not queued again.
    if (now.contains(key) || !departed_.insert(key).second) continue;
    departedOrder_.push_back(std::move(key));
    // Past 10,000 queued names the front one is forgotten, and poolMemberLive() then judges that
    // member by its node alone.
    while (departedOrder_.size() > kDepartedKept) {
      departed_.erase(departedOrder_.front());
      departedOrder_.pop_front();
    }
  }
}

std::vector<std::string> KvPresence::poolMembers(const std::string& agentID) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [node, agents] : agents_) {
    if (node == settings_.node) continue;
    // Unlike eachRemoteMember(), this needs a heartbeat to have been seen: agents of an unknown
    // node are not offered.
    if (auto seen = nodes_.find(node); seen == nodes_.end() || seen->second.gone) continue;
    for (const auto& f : agents)
      if (f.id == agentID && !f.member.empty()) out.push_back(f.member);
  }
  return out;
}

// The member need not appear in agents_: if its node is live and it was not seen to leave, it
// counts as live, even before its node's list arrives.
bool KvPresence::poolMemberLive(const std::string& agentID, const std::string& member) const {
  std::string node = nodeOfMember(member);
  std::lock_guard lk(mu_);
  if (node == settings_.node) return false;  // this node's own are its hub's to know
  auto seen = nodes_.find(node);
  if (seen == nodes_.end() || seen->second.gone) return false;
  return !departed_.contains(poolMemberKey(agentID, member));
}

void KvPresence::withdraw(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, uint64_t> keys;
  {
    std::lock_guard lk(mu_);
    // Taking the whole record leaves a second call no announced keys to erase, and lets the
    // erasing run without mu_.
    keys.swap(announced_);
  }
  // The heartbeat goes first: should the deadline cut this short, the rest is left to the
  // others, who declare this node gone after its silence.
  if (!bucket_->erase("n." + settings_.node)) return;
  // The deadline is checked before each removal, not during one, so the last call can run past it.
  for (const auto& [key, rev] : keys)
    if (std::chrono::steady_clock::now() >= deadline || !bucket_->erase(key)) return;
}

// Gives each node a full silenceLimit from now; a node already marked gone stays so until a new
// heartbeat arrives.
void KvPresence::forgiveSilence() {
  std::lock_guard lk(mu_);
  for (auto& [node, seen] : nodes_) seen.lastSeen = std::chrono::steady_clock::now();
}

}  // namespace halyx::cluster
