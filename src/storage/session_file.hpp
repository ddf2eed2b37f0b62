// The session file: one session's whole conversation, with the records of its compressions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "foundation/llm/message.hpp"
#include "core/text_forms.hpp"

namespace halyx::storage {

struct CompressionInfo {
  text::SysTime compressedAt;
  int64_t originalMessageCount = 0;
  int64_t recentMessagesKept = 0;
};

struct CompressionBoundary {
  text::SysTime compressedAt;
  int64_t summaryIndex = 0;
  int64_t originalCount = 0;
  int64_t keptRecentCount = 0;
  int64_t summaryMessageIndex = 0;
};

struct SessionFile {
  std::string sessionID;
  std::string channelID;
  std::string createdBy;
  text::SysTime createdAt;
  std::optional<llm::Message> compressedSummary;
  std::vector<llm::Message> messages;
  std::optional<CompressionInfo> compressionInfo;
  std::vector<CompressionBoundary> compressionBoundaries;
};

// An empty session file for the session, created now.
SessionFile newSessionFile(const std::string& channelID, const std::string& sessionID);

// The marker that begins the text of a summary message.
inline constexpr std::string_view kSummaryMarker = "[COMPRESSION_SUMMARY]";

// A summary message: its first content part is text beginning with the marker.
bool isSummaryMessage(const llm::Message& m);

// Two-space indented JSON, keys in the document's order, no final newline.
std::string encodeSessionFile(const SessionFile& f);
Result<SessionFile> decodeSessionFile(std::string_view text);

}  // namespace halyx::storage
