// The channels one agent key may join and be pulled into: channel names or patterns in which
// "*" stands for any run of characters ("#user_*" is every human's channel).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halyx {

// Whether the whole text matches the pattern; "*" matches any run of characters, even none, and
// every other character only itself.
bool matchesPattern(std::string_view pattern, std::string_view text);

class ChannelScope {
 public:
  // Every channel.
  ChannelScope() = default;
  // Only the channels the patterns match; a pattern without a leading "#" gets one, as a joined
  // channel name does. No patterns: no channel.
  explicit ChannelScope(const std::vector<std::string>& patterns);

  bool allows(std::string_view channel) const;
  bool everyChannel() const { return every_; }
  const std::vector<std::string>& patterns() const { return patterns_; }
  bool operator==(const ChannelScope&) const = default;

 private:
  bool every_ = true;
  std::vector<std::string> patterns_;
};

}  // namespace halyx
