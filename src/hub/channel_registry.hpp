// Who is where: the live members of every channel, the registered agents, and each member's
// name and channels. Socket-free: members are Participants (the hub's connections are), so tests
// drive it with plain participants. Safe from any thread; no I/O happens under its locks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hub/participant.hpp"

namespace halyx {

class ChannelRegistry {
 public:
  // A member a message goes to, with its channels as log lines show them ("[#a #b]", or null).
  struct Recipient {
    std::shared_ptr<Participant> participant;
    std::shared_ptr<const std::string> channelsText;
  };
  // A member as other nodes see it.
  struct RosterEntry {
    std::string id;
    ParticipantKind kind;
    std::string username;
  };
  struct Joined {
    size_t memberCount = 0;  // members of the channel after the join
    std::string username;    // the joining member's name
  };
  // What a member's removal changed.
  struct Removed {
    std::vector<std::pair<std::string, size_t>> left;  // each channel left, with the members remaining
    bool lastAgentOfItsID = false;  // it was an agent, and no other connection of that agent is registered
  };

  void setUsername(const std::shared_ptr<Participant>& p, const std::string& username);
  bool isIn(const Participant& p, const std::string& channel) const;
  // Adds the member to the channel (made when new).
  Joined join(const std::shared_ptr<Participant>& p, const std::string& channel);
  // Registers an agent: it is added to channels made later for humans (joinAgentsTo).
  void addAgent(const std::shared_ptr<Participant>& agent);
  // Adds the agent to every live channel it is not in and its scope allows; returns those
  // channels and its name.
  std::pair<std::vector<std::string>, std::string> joinEveryChannel(const std::shared_ptr<Participant>& agent);
  // Adds every registered agent not yet in the channel whose scope allows it; returns them with
  // their names.
  std::vector<std::pair<std::shared_ptr<Participant>, std::string>> joinAgentsTo(const std::string& channel);
  // The agents registered now: those joinAgentsTo adds.
  std::vector<std::shared_ptr<Participant>> registeredAgents() const;
  // Takes the member out of the channel; the members remaining, or nullopt when it was not in it.
  std::optional<size_t> leave(const std::shared_ptr<Participant>& p, const std::string& channel);
  // Takes the member out of everything (its connection ended).
  Removed remove(const std::shared_ptr<Participant>& p);

  // Every member of the channel, read-only and shared by every broadcast until the channel's
  // members or their channel lists change; null when the channel does not exist.
  using Recipients = std::shared_ptr<const std::vector<Recipient>>;
  Recipients everyoneIn(const std::string& channel);
  // The members of the channel whose ids are listed.
  std::vector<std::shared_ptr<Participant>> addressed(const std::string& channel, const std::vector<std::string>& to) const;
  std::vector<std::shared_ptr<Participant>> agentsIn(const std::string& channel) const;
  // The member's name, and of its channels only what routing asks about: the requested one when
  // it is in it, else its first channel that starts with `dedicatedPrefix`.
  std::pair<std::string, std::set<std::string>> routingView(const Participant& p, const std::string& requested,
                                                            std::string_view dedicatedPrefix) const;
  std::set<std::string> channelsOf(const Participant& p) const;
  std::vector<std::shared_ptr<Participant>> members(const std::string& channel) const;
  std::vector<RosterEntry> roster(const std::string& channel) const;
  size_t channelCount() const;
  std::vector<std::string> channels() const;

 private:
  // What the registry knows of one member; guarded by lock_.
  struct MemberState {
    std::string username;
    std::set<std::string> channels;
    // The channels as log lines show them, made at most once per change (an agent may be in
    // thousands) and then shared by every delivery; renders are serialised by textLock.
    std::shared_ptr<const std::string> channelsText;
    std::atomic<bool> textStale{false};  // set under the exclusive lock; read without textLock
    std::mutex textLock;
  };
  using Members = std::unordered_map<std::shared_ptr<Participant>, MemberState*>;

  MemberState& stateOf(const std::shared_ptr<Participant>& p);  // with lock_ held exclusively
  const MemberState* findState(const Participant& p) const;     // with lock_ held
  void add(Members& members, const std::shared_ptr<Participant>& p, MemberState& s, const std::string& channel);
  static std::shared_ptr<const std::string> textOf(MemberState& s);
  // Drops the shared member lists of the member's channels, whose entries show its channel list
  // (with lock_ held exclusively).
  void forgetRecipients(const MemberState& s);

  // The registry lock: channels, member states.
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Members> channels_;
  std::unordered_map<const Participant*, std::unique_ptr<MemberState>> states_;
  // The member lists broadcasts share, by channel: made under the registry lock (shared), dropped
  // under it (exclusive) when they change; at most one per live channel.
  std::mutex recipientsLock_;
  std::unordered_map<std::string, Recipients> recipients_;
  // The agent lock (taken before the registry lock when both are held): registered agents.
  mutable std::shared_mutex agentLock_;
  std::unordered_set<std::shared_ptr<Participant>> agents_;
};

}  // namespace halyx
