/*
 * Keeps two views of channel membership in step: each channel's members, and each participant's
 * username and channel set. Joins and leaves change both under an exclusive lock_, and readers
 * share that lock and take copies. Delivery lists are built on demand by everyoneIn and dropped
 * whenever a listed member's channels change. Registered agents sit in a separate set under
 * agentLock_, which is taken before lock_ where both are held. A channel exists only while it has
 * a member: the first join creates its entry and the last departure erases it.
 */
#include "hub/channel_registry.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace halyx {

// Needs lock_ held exclusively, since it may insert. The state lives behind a unique_ptr because
// the member maps keep raw pointers to it, which must survive a rehash or rebalancing of states_.
ChannelRegistry::MemberState& ChannelRegistry::stateOf(const std::shared_ptr<Participant>& p) {
  auto& slot = states_[p.get()];
  if (!slot) slot = std::make_unique<MemberState>();
  return *slot;
}

const ChannelRegistry::MemberState* ChannelRegistry::findState(const Participant& p) const {
  auto it = states_.find(&p);
  return it == states_.end() ? nullptr : it->second.get();
}

void ChannelRegistry::add(Members& members, const std::shared_ptr<Participant>& p, MemberState& s,
                          const std::string& channel) {
  members.emplace(p, &s);
  s.channels.insert(channel);
  // Relaxed is enough here: the exclusive lock_ already orders this store before any later reader
  // that takes lock_.
  s.textStale.store(true, std::memory_order_relaxed);  // made again only when next asked for
  // Must follow the insert, so that the list of the channel just joined is dropped too.
  forgetRecipients(s);
}

// Each cached list carries its members' channel text, so one change spoils the lists of all the
// member's channels. When a member of "a" and "b" joins "c", the lists of all three go. Callers
// hold lock_ exclusively, which keeps everyoneIn from rebuilding a list from the half-changed
// state.
void ChannelRegistry::forgetRecipients(const MemberState& s) {
  std::lock_guard lk(recipientsLock_);
  if (recipients_.empty()) return;
  for (const auto& channel : s.channels) recipients_.erase(channel);
}

std::shared_ptr<const std::string> ChannelRegistry::textOf(MemberState& s) {
  // The acquire pairs with the release store below: a thread that sees the flag clear also sees
  // the finished text and may read it without textLock. The caller must hold lock_, at least
  // shared, so that no join or leave changes the channels meanwhile.
  if (!s.textStale.load(std::memory_order_acquire)) return s.channelsText;
  std::lock_guard lk(s.textLock);
  // Checked again because another thread may have made the text while this one waited for
  // textLock.
  if (s.textStale.load(std::memory_order_relaxed)) {
    s.channelsText = s.channels.empty() ? nullptr : std::make_shared<const std::string>(listForm(s.channels));
    s.textStale.store(false, std::memory_order_release);
  }
  return s.channelsText;
}

// Works before the participant is in any channel, as the state is created here. No cached list is
// dropped, because lists hold channel text and not usernames.
void ChannelRegistry::setUsername(const std::shared_ptr<Participant>& p, const std::string& username) {
  std::unique_lock lk(lock_);
  stateOf(p).username = username;
}

bool ChannelRegistry::isIn(const Participant& p, const std::string& channel) const {
  std::shared_lock lk(lock_);
  const MemberState* s = findState(p);
  return s && s->channels.contains(channel);
}

// Joining a channel twice changes nothing in either view, and the count returned stays the same.
ChannelRegistry::Joined ChannelRegistry::join(const std::shared_ptr<Participant>& p, const std::string& channel) {
  std::unique_lock lk(lock_);
  MemberState& s = stateOf(p);
  Members& members = channels_[channel];
  add(members, p, s, channel);
  return {members.size(), s.username};
}

void ChannelRegistry::addAgent(const std::shared_ptr<Participant>& agent) {
  std::unique_lock lk(agentLock_);
  agents_.insert(agent);
}

std::pair<std::vector<std::string>, std::string> ChannelRegistry::joinEveryChannel(
    const std::shared_ptr<Participant>& agent) {
  std::vector<std::string> added;
  std::unique_lock lk(lock_);
  MemberState& s = stateOf(agent);
  for (auto& [channel, members] : channels_) {
    // Skipping channels the agent is already in keeps them out of the returned list, which names
    // new memberships only.
    if (s.channels.contains(channel) || !agent->scope.allows(channel)) continue;
    add(members, agent, s, channel);
    added.push_back(channel);
  }
  return {std::move(added), s.username};
}

std::vector<std::pair<std::shared_ptr<Participant>, std::string>> ChannelRegistry::joinAgentsTo(
    const std::string& channel) {
  std::vector<std::pair<std::shared_ptr<Participant>, std::string>> added;
  // Held until the joins are done, so that remove cannot take an agent out of agents_ halfway
  // through and have it joined again afterwards.
  std::shared_lock agents(agentLock_);
  std::unique_lock lk(lock_);
  for (const auto& agent : agents_) {
    if (!agent->scope.allows(channel)) continue;
    MemberState& s = stateOf(agent);
    if (s.channels.contains(channel)) continue;
    // The channel is looked up with [] only once an agent is sure to join, so a call that adds
    // nobody leaves no empty channel behind.
    add(channels_[channel], agent, s, channel);
    added.emplace_back(agent, s.username);
  }
  return added;
}

std::vector<std::shared_ptr<Participant>> ChannelRegistry::registeredAgents() const {
  std::shared_lock agents(agentLock_);
  return {agents_.begin(), agents_.end()};
}

std::optional<size_t> ChannelRegistry::leave(const std::shared_ptr<Participant>& p, const std::string& channel) {
  std::unique_lock lk(lock_);
  auto it = channels_.find(channel);
  if (it == channels_.end() || !it->second.contains(p)) return std::nullopt;
  it->second.erase(p);
  MemberState& s = stateOf(p);
  // Has to run before the erase below, while the channel being left is still in the set that
  // forgetRecipients walks.
  forgetRecipients(s);  // the channel left among them
  s.channels.erase(channel);
  s.textStale.store(true, std::memory_order_relaxed);
  // Read before the channel's entry, and the member map with it, may be erased. Zero tells the
  // caller the channel is gone, while nullopt means the participant was not in it.
  size_t remaining = it->second.size();
  if (remaining == 0) channels_.erase(it);
  return remaining;
}

ChannelRegistry::Removed ChannelRegistry::remove(const std::shared_ptr<Participant>& p) {
  Removed r;
  // The agent leaves agents_ first, so that a later joinAgentsTo cannot find it and create its
  // state anew once that is erased. With two connections under one participantID, removing the
  // first reports false and removing the second true.
  if (p->isAgent()) {
    std::unique_lock lk(agentLock_);
    agents_.erase(p);
    r.lastAgentOfItsID = std::none_of(agents_.begin(), agents_.end(),
                                      [&](const auto& a) { return a->participantID == p->participantID; });
  }
  std::unique_lock lk(lock_);
  auto found = states_.find(p.get());
  if (found == states_.end()) return r;
  forgetRecipients(*found->second);
  for (const auto& channel : found->second->channels) {
    auto it = channels_.find(channel);
    if (it == channels_.end()) continue;
    it->second.erase(p);
    size_t remaining = it->second.size();
    if (remaining == 0) channels_.erase(it);
    r.left.emplace_back(channel, remaining);
  }
  // Comes last: the loop above reads this state's channels, and the member maps pointed to it
  // until their entries were erased.
  states_.erase(found);
  return r;
}

ChannelRegistry::Recipients ChannelRegistry::everyoneIn(const std::string& channel) {
  std::shared_lock lk(lock_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return nullptr;
  // Needed besides the shared lock_, since several readers may be here at once and the next line
  // can insert into recipients_.
  std::lock_guard made(recipientsLock_);
  Recipients& shared = recipients_[channel];
  if (!shared) {
    auto out = std::make_shared<std::vector<Recipient>>();
    out->reserve(it->second.size());
    for (const auto& [p, s] : it->second) out->push_back({p, textOf(*s)});
    shared = std::move(out);
  }
  // Callers share one list between membership changes. Forgetting it drops only the registry's
  // reference, so a caller still going through it keeps the old snapshot.
  return shared;
}

// Goes by participantID, so each connection under a listed id is returned, and once even if `to`
// repeats the id. Ids with no member in the channel are passed over silently.
std::vector<std::shared_ptr<Participant>> ChannelRegistry::addressed(const std::string& channel,
                                                                     const std::vector<std::string>& to) const {
  std::vector<std::shared_ptr<Participant>> out;
  std::shared_lock lk(lock_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return out;
  for (const auto& [p, s] : it->second)
    if (std::find(to.begin(), to.end(), p->participantID) != to.end()) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<Participant>> ChannelRegistry::agentsIn(const std::string& channel) const {
  std::vector<std::shared_ptr<Participant>> out;
  std::shared_lock lk(lock_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return out;
  for (const auto& [p, s] : it->second)
    if (p->isAgent()) out.push_back(p);
  return out;
}

std::pair<std::string, std::set<std::string>> ChannelRegistry::routingView(const Participant& p,
                                                                           const std::string& requested,
                                                                           std::string_view dedicatedPrefix) const {
  std::pair<std::string, std::set<std::string>> view;
  std::shared_lock lk(lock_);
  const MemberState* s = findState(p);
  if (!s) return view;
  view.first = s->username;
  if (s->channels.contains(requested)) {
    // The view holds at most one channel: the requested one if the participant is in it, otherwise
    // the first in sort order that extends the prefix.
    view.second.insert(requested);
  } else if (auto it = s->channels.upper_bound(std::string(dedicatedPrefix));
             it != s->channels.end() && it->starts_with(dedicatedPrefix)) {
    view.second.insert(*it);
  }
  return view;
}

std::set<std::string> ChannelRegistry::channelsOf(const Participant& p) const {
  std::shared_lock lk(lock_);
  const MemberState* s = findState(p);
  return s ? s->channels : std::set<std::string>{};
}

std::vector<std::shared_ptr<Participant>> ChannelRegistry::members(const std::string& channel) const {
  std::vector<std::shared_ptr<Participant>> out;
  std::shared_lock lk(lock_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return out;
  for (const auto& [p, s] : it->second) out.push_back(p);
  return out;
}

// One row per connection, so a participantID connected twice appears twice.
std::vector<ChannelRegistry::RosterEntry> ChannelRegistry::roster(const std::string& channel) const {
  std::vector<RosterEntry> out;
  std::shared_lock lk(lock_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return out;
  for (const auto& [p, s] : it->second) out.push_back({p->participantID, p->kind, s->username});
  return out;
}

std::vector<std::string> ChannelRegistry::channels() const {
  std::vector<std::string> out;
  std::shared_lock lk(lock_);
  out.reserve(channels_.size());
  for (const auto& [name, members] : channels_) out.push_back(name);
  return out;
}

size_t ChannelRegistry::channelCount() const {
  std::shared_lock lk(lock_);
  return channels_.size();
}

}  // namespace halyx
