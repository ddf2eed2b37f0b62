// Routing strategies: for one chat message in a moderated channel, who receives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "protocol/envelope.hpp"
#include "storage/records.hpp"

namespace halyx::moderator {

struct RoutingDecision {
  std::vector<std::string> targets;
  int64_t delay = 0;            // milliseconds; informative only, nothing waits for it
  std::string action = "deliver";  // "deliver", "hold" or "drop"
};

class Strategy {
 public:
  virtual ~Strategy() = default;
  // An explicit `to` list always wins; otherwise each strategy picks its own targets.
  virtual Result<RoutingDecision> Execute(const protocol::EnvelopeMessage& msg,
                                          const std::vector<storage::MemberInfo>& members) const = 0;
};

// Everyone but the sender.
class DirectStrategy : public Strategy {
 public:
  Result<RoutingDecision> Execute(const protocol::EnvelopeMessage& msg,
                                  const std::vector<storage::MemberInfo>& members) const override;
};

// The configured order of participants, with a delay of 1000 ms.
class SerialPipelineStrategy : public Strategy {
 public:
  explicit SerialPipelineStrategy(std::vector<std::string> order) : participantsOrder_(std::move(order)) {}
  Result<RoutingDecision> Execute(const protocol::EnvelopeMessage& msg,
                                  const std::vector<storage::MemberInfo>& members) const override;

 private:
  std::vector<std::string> participantsOrder_;
};

// Humans speak to all agents, agents to all humans.
class BroadcastConvergenceStrategy : public Strategy {
 public:
  explicit BroadcastConvergenceStrategy(int64_t timeoutMs = 5000) : timeoutMs_(timeoutMs) {}
  Result<RoutingDecision> Execute(const protocol::EnvelopeMessage& msg,
                                  const std::vector<storage::MemberInfo>& members) const override;
  int64_t timeoutMs() const { return timeoutMs_; }

 private:
  int64_t timeoutMs_;
};

}  // namespace halyx::moderator
