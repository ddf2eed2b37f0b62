// The replies one connection is streaming, by session: kept by its reader alone.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace halyx {

struct StreamingRun {
  std::string channel;    // the session's, once a piece of the run was routed
  int64_t bytes = 0;      // the text of its pieces delivered
  int64_t reserved = 0;   // room held for it in its session file
  bool stopped = false;   // recorded as stopped at a bound: its further pieces are refused
  uint64_t touched = 0;   // when a piece last came, in pieces of the connection
};

struct StreamingRuns {
  std::unordered_map<std::string, StreamingRun> bySession;
  uint64_t clock = 0;
};

}  // namespace halyx
