/*
 * Works out who receives one chat message from its sender, its own `to` list and the channel's
 * members. Each Execute starts with a fresh decision and asks addressed() first, so the strategies
 * differ only in what they do when the sender named nobody. None of them changes its own fields,
 * and the action stays "deliver": holding and dropping are not decided here.
 */
#include "moderator/strategy.hpp"

#include "foundation/logger/log.hpp"

namespace halyx::moderator {
namespace {

// The sender's own recipients, when it named any.
bool addressed(const protocol::EnvelopeMessage& msg, RoutingDecision* d) {
  if (msg.to.empty()) return false;
  d->targets = msg.to;
  return true;
}

}  // namespace

Result<RoutingDecision> DirectStrategy::Execute(const protocol::EnvelopeMessage& msg,
                                                const std::vector<storage::MemberInfo>& members) const {
  RoutingDecision d;
  if (addressed(msg, &d)) return d;
  for (const auto& m : members)
    if (m.participantID != msg.from) d.targets.push_back(m.participantID);
  return d;
}

Result<RoutingDecision> SerialPipelineStrategy::Execute(const protocol::EnvelopeMessage& msg,
                                                        const std::vector<storage::MemberInfo>&) const {
  RoutingDecision d;
  if (addressed(msg, &d)) return d;
  // The member list is not consulted: the order stands as configured.
  d.targets = participantsOrder_;
  d.delay = 1000;
  return d;
}

Result<RoutingDecision> BroadcastConvergenceStrategy::Execute(const protocol::EnvelopeMessage& msg,
                                                              const std::vector<storage::MemberInfo>& members) const {
  RoutingDecision d;
  if (addressed(msg, &d)) return d;
  bool fromAgent = false;
  // A message without a username, or from a sender not among the members, takes the human branch.
  // With members a1 (agent), h1 and h2 (humans), a1 reaches h1 and h2, while h1 reaches a1 alone.
  if (!msg.fromUsername.empty()) {
    for (const auto& m : members) {
      if (m.participantID != msg.from) continue;
      fromAgent = m.kind == "agent";
      break;
    }
  }
  if (fromAgent) {
    for (const auto& m : members)
      if (m.kind == "human" && m.participantID != msg.from) d.targets.push_back(m.participantID);
    Log("BroadcastConvergence: agent {{a}} sending to {{n}} humans", "a", msg.from, "n", d.targets.size());
  } else {
    for (const auto& m : members)
      if (m.kind == "agent") d.targets.push_back(m.participantID);
    Log("BroadcastConvergence: human {{h}} sending to {{n}} agents", "h", msg.from, "n", d.targets.size());
  }
  return d;
}

}  // namespace halyx::moderator
