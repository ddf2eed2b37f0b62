// How many channels each agent has joined by its own requests, so that one agent cannot fill the
// database with member rows: a channel it joined before (in this run or an earlier one, as the
// channel store remembers) may always be joined again; a new one only while it is under the
// limit. Humans' own channels, which agents are pulled into, do not count.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage/index.hpp"

namespace halyx {

class AgentJoins {
 public:
  AgentJoins(storage::ChannelIndex& store, int64_t limit) : store_(store), limit_(limit) {}

  // Whether the agent may join `channel` now; a new channel it may join is counted.
  bool admit(const std::string& agentID, const std::string& channel);
  int64_t limit() const { return limit_; }

 private:
  // The channels the agent joined by its own requests in earlier runs, read once.
  std::unordered_set<std::string> stored(const std::string& agentID);

  storage::ChannelIndex& store_;
  const int64_t limit_;
  std::mutex m_;
  std::unordered_map<std::string, std::unordered_set<std::string>> joined_;  // by agent id
};

}  // namespace halyx
