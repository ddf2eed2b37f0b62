// The event messages the server sends around envelopes, each encoded once by the JSON writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/envelope.hpp"

namespace halyx::protocol {

// "human" or "agent".
using ParticipantKind = std::string;

std::string encodeConnected(std::string_view participantID, std::string_view kind);
std::string encodeJoin(std::string_view channel, int64_t memberCount);
std::string encodeUserJoined(std::string_view channel, std::string_view participantID, std::string_view kind,
                             std::string_view username, int64_t memberCount);
std::string encodeUserLeft(std::string_view channel, std::string_view participantID, int64_t memberCount);

// The one error a client is sent: "Rate limited. Try again in <n>s." with retry_after n.
std::string NewRateLimitError(int64_t seconds);
// An error event for a bound the sender reached, e.g. "SESSION_LIMIT" or "SESSION_TOO_LARGE":
// {"type":"error","data":{"code":...,"message":...}}, in the rate-limit error's shape.
std::string encodeLimitError(std::string_view code, std::string_view message);

// Generic events: members in byte order of their keys.
std::string encodeHold();
std::string encodeAck(std::string_view messageID, std::string_view sessionID, std::string_view sessionTitle);

// One message of a history response.
struct HistoryLine {
  std::string role;
  std::string content;
};

struct HistoryResponse {
  std::string id;
  std::string channel;    // as the request named it
  std::string sessionID;
  std::string requester;  // participant id of the one recipient
  int64_t unixMillis = 0;
  std::vector<HistoryLine> messages;  // written as null when empty
  bool compressed = false;
};
std::string encodeHistoryResponse(const HistoryResponse& r);

// One reply still streaming: its sender and the `data` texts of its pieces so far, each as it
// was delivered (already encoded), in index order.
struct OpenRun {
  std::string_view from;
  std::string_view fromUsername;
  std::span<const std::string_view> pieces;
};

// The answer to an open-run request, shaped like a history response.
struct OpenRunsAnswer {
  std::string id;
  std::string channel;  // as the request named it
  std::string sessionID;
  std::string requester;
  int64_t unixMillis = 0;
  std::vector<OpenRun> runs;  // written as [] when empty
};
std::string encodeOpenRuns(const OpenRunsAnswer& a);

}  // namespace halyx::protocol
