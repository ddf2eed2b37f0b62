// Fixed windows that count what a participant sends: a window starts with the first message
// counted and does not slide. Chat: 10 seconds per routed channel.
#pragma once

#include <cstdint>
#include <string>

namespace halyx {

inline constexpr int64_t kRateWindowMillis = 10'000;
inline constexpr int64_t kAgentMessagesPerWindow = 1000;
inline constexpr int64_t kHumanMessagesPerWindow = 10;

struct RateLimitState {
  int64_t count = 0;      // messages counted in the window, refused ones included
  int64_t resetTime = 0;  // end of the window, milliseconds since the Unix epoch
};

// Counts one message at `nowMillis` in a window of `windowMillis`: 0 when it may pass,
// otherwise the whole seconds left in the window (at least 1).
int64_t countInWindow(RateLimitState& s, int64_t nowMillis, int64_t limit, int64_t windowMillis = kRateWindowMillis);
inline int64_t countChatMessage(RateLimitState& s, int64_t nowMillis, int64_t limit) {
  return countInWindow(s, nowMillis, limit);
}

}  // namespace halyx
