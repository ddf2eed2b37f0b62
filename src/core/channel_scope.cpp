#include "core/channel_scope.hpp"

#include <algorithm>

namespace halyx {

bool matchesPattern(std::string_view pattern, std::string_view text) {
  // Greedy matching that goes back to the last "*" on a mismatch: linear in practice and never
  // exponential, whatever the pattern.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

ChannelScope::ChannelScope(const std::vector<std::string>& patterns) : every_(false) {
  patterns_.reserve(patterns.size());
  for (const auto& p : patterns) patterns_.push_back(p.starts_with('#') ? p : "#" + p);
}

bool ChannelScope::allows(std::string_view channel) const {
  return every_ || std::any_of(patterns_.begin(), patterns_.end(),
                               [&](const std::string& p) { return matchesPattern(p, channel); });
}

}  // namespace halyx
