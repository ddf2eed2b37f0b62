// Database access for the message index (one row per recorded message) and the summaries of
// compressed histories.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/envelope.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace halyx::storage {

class MessageStore {
 public:
  explicit MessageStore(DB db) : db_(std::move(db)) {}

  // Inserts the message's index row; the role comes from the sender's id.
  Status SaveMessageIndex(const protocol::EnvelopeMessage& msg, const std::string& preview);
  // The same inside a transaction the caller holds on `c`.
  Status SaveMessageIndex(sql::Connection& c, const protocol::EnvelopeMessage& msg, const std::string& preview);
  // Whether the index has a row of that message id.
  Result<bool> HasMessageIndex(const std::string& id);
  // The database, for transactions that span the stores.
  sql::Database& database() { return *db_; }
  // The newest `limit` messages of a session (or of the channel when sessionID is empty), oldest
  // first, read from the table `messages`.
  Result<std::vector<protocol::EnvelopeMessage>> GetSessionHistory(const std::string& sessionID,
                                                                   const std::string& channelID, int64_t limit);
  Result<std::vector<protocol::EnvelopeMessage>> GetChannelHistory(const std::string& channelID, int64_t limit);
  Result<std::vector<protocol::EnvelopeMessage>> GetOfflineMessages(const std::string& participantID,
                                                                    const std::string& channelID, int64_t limit);
  Status SaveCompressedHistory(const std::string& channelID, const std::string& summary, int64_t recentCount,
                               int64_t originalCount);
  Result<std::optional<CompressedHistory>> GetLatestCompressedHistory(const std::string& channelID);
  Result<std::vector<CompressedHistory>> GetCompressedHistoryList(const std::string& channelID, int64_t limit);

 private:
  DB db_;
};

// "assistant" for agent senders ("agent_" or "agent-" prefix), "user" for everyone else.
std::string roleOfSender(std::string_view from);

}  // namespace halyx::storage
