/*
 * Counts messages against a window held in the caller's state; one arriving exactly at resetTime
 * still falls in the old window.
 */
#include "hub/rate_limit.hpp"

namespace halyx {

int64_t countInWindow(RateLimitState& s, int64_t nowMillis, int64_t limit, int64_t windowMillis) {
  if (s.resetTime < nowMillis) s = {0, nowMillis + windowMillis};
  if (++s.count <= limit) return 0;
  int64_t seconds = (s.resetTime - nowMillis) / 1000;
  return seconds > 0 ? seconds : 1;
}

}  // namespace halyx
