// Database access for the message index (one row per recorded message) and the summaries of
// compressed histories.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/envelope.hpp"
#include "storage/db.hpp"
#include "storage/index.hpp"
#include "storage/records.hpp"

namespace halyx::storage {

class MessageStore final : public MessageIndex {
 public:
  explicit MessageStore(DB db) : db_(std::move(db)) {}

  // Inserts the message's index row; the role comes from the sender's id.
  Status SaveMessageIndex(const protocol::EnvelopeMessage& msg, const std::string& preview) override;
  // The same inside a transaction the caller holds on `c`.
  Status SaveMessageIndex(sql::Connection& c, const protocol::EnvelopeMessage& msg, const std::string& preview);
  // Whether the index has a row of that message id.
  Result<bool> HasMessageIndex(const std::string& id) override;
  // In one transaction of this database, with the session rows of `sessions` (a SessionStore
  // on the same database; rows of any other index are not counted).
  Status WriteRecorded(const std::vector<std::vector<IndexRow>*>& batches, SessionIndex* sessions) override;
  // The database, for transactions that span the stores.
  sql::Database& database() { return *db_; }
  // The newest `limit` messages of a session (or of the channel when sessionID is empty), oldest
  // first, read from the table `messages`.
  Result<std::vector<protocol::EnvelopeMessage>> GetSessionHistory(const std::string& sessionID,
                                                                   const std::string& channelID, int64_t limit) override;
  Result<std::vector<protocol::EnvelopeMessage>> GetChannelHistory(const std::string& channelID, int64_t limit) override;
  Result<std::vector<protocol::EnvelopeMessage>> GetOfflineMessages(const std::string& participantID,
                                                                    const std::string& channelID, int64_t limit) override;
  Status SaveCompressedHistory(const std::string& channelID, const std::string& summary, int64_t recentCount,
                               int64_t originalCount) override;
  Result<std::optional<CompressedHistory>> GetLatestCompressedHistory(const std::string& channelID) override;
  Result<std::vector<CompressedHistory>> GetCompressedHistoryList(const std::string& channelID, int64_t limit) override;

 private:
  DB db_;
};

// "assistant" for agent senders ("agent_" or "agent-" prefix), "user" for everyone else.
std::string roleOfSender(std::string_view from);

}  // namespace halyx::storage
