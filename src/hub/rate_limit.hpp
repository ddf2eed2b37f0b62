// The chat rate limit: fixed windows of 10 seconds per connection and channel, starting with the
// first message counted.
#pragma once

#include <cstdint>
#include <string>

namespace halyx {

inline constexpr int64_t kRateWindowMillis = 10'000;
inline constexpr int64_t kAgentMessagesPerWindow = 1000;
inline constexpr int64_t kHumanMessagesPerWindow = 10;

struct RateLimitState {
  int64_t count = 0;      // chat messages counted in the window, refused ones included
  int64_t resetTime = 0;  // end of the window, milliseconds since the Unix epoch
};

// Counts one chat message at `nowMillis`: 0 when it may pass, otherwise the whole seconds left
// in the window (at least 1).
int64_t countChatMessage(RateLimitState& s, int64_t nowMillis, int64_t limit);

}  // namespace halyx
