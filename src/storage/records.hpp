// Rows the stores return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/text_forms.hpp"

namespace halyx::storage {

using text::SysTime;

struct ChannelInfo {
  std::string id;
  std::string name;
  SysTime createdAt;
  // Optional because a plain SysTime has no value that could mean "none".
  std::optional<SysTime> lastActive;
};

struct MemberInfo {
  std::string participantID;
  std::string username;
  std::string kind;  // "human" or "agent"
  SysTime joinedAt;
};

struct SessionInfo {
  std::string id;
  std::string channelID;
  std::string title;
  std::string createdBy;
  SysTime createdAt;
  std::optional<SysTime> lastActive;
  bool isActive = false;
  int64_t messageCount = 0;
  std::string summary;
  bool isCompressed = false;
  std::optional<SysTime> compressedAt;
};

// readHistories fills this by position, so the members must stay in the order of its initializer.
// The two counts share a type: swapping them would still compile and silently exchange their
// values.
struct CompressedHistory {
  int64_t id = 0;
  std::string channelID;
  std::string compressedAt;  // RFC 3339 in UTC
  std::string summary;
  int64_t recentMessagesCount = 0;
  int64_t originalMessageCount = 0;
};

}  // namespace halyx::storage
