// The index every node reads and writes, whichever backend keeps it: the SQLite database under
// data/ (the default: ChannelStore, SessionStore, MessageStore) or PostgreSQL (for nodes that
// share no data directory). Channels and their members, sessions, and the message index rows
// the recorder writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "protocol/envelope.hpp"
#include "storage/records.hpp"

namespace halyx::storage {

class ChannelIndex {
 public:
  virtual ~ChannelIndex() = default;

  // Inserts the channel unless its id or name is taken.
  virtual Status CreateChannel(const std::string& id, const std::string& name) = 0;
  // Ensures the channel (named after its id), then writes or replaces the member row.
  virtual Status AddMember(const std::string& channelID, const std::string& participantID,
                           const std::string& username, const std::string& kind) = 0;
  // The same for several members at once, in one transaction (an agent joining every live
  // channel, or every live agent joining a new channel): all rows are written or none.
  struct NewMember {
    std::string channelID, participantID, username, kind;
  };
  virtual Status AddMembers(const std::vector<NewMember>& members) = 0;
  virtual Status RemoveMember(const std::string& channelID, const std::string& participantID) = 0;
  virtual Result<std::vector<MemberInfo>> GetMembers(const std::string& channelID) = 0;
  // The same list shared, not copied: it never changes once made (a change makes a new one).
  virtual Result<std::shared_ptr<const std::vector<MemberInfo>>> SharedMembers(const std::string& channelID) = 0;
  virtual Result<bool> ChannelExists(const std::string& channelID) = 0;
  virtual Result<std::optional<ChannelInfo>> GetChannelByID(const std::string& channelID) = 0;
  virtual Result<std::vector<ChannelInfo>> GetUserChannels(const std::string& participantID) = 0;
};

class SessionIndex {
 public:
  virtual ~SessionIndex() = default;

  virtual Status CreateSession(const std::string& id, const std::string& channelID, const std::string& title,
                               const std::string& createdBy) = 0;
  virtual Result<std::optional<SessionInfo>> GetSession(const std::string& id) = 0;
  // The session as routing reads it (its channel and title), on an I/O thread: a backend whose
  // reads are round trips answers it from what the node has seen where it can.
  virtual Result<std::optional<SessionInfo>> RoutingSession(const std::string& id) { return GetSession(id); }
  virtual Result<std::vector<SessionInfo>> GetChannelSessions(const std::string& channelID, int64_t limit) = 0;
  virtual Result<std::vector<SessionInfo>> GetUserSessions(const std::string& participantID, int64_t limit) = 0;
  virtual Status UpdateSessionActivity(const std::string& id) = 0;
  virtual Status UpdateSessionTitle(const std::string& id, const std::string& title) = 0;
  virtual Status IncrementMessageCount(const std::string& id) = 0;
  virtual Status CloseSession(const std::string& id) = 0;
  virtual Result<std::optional<SessionInfo>> GetActiveSession(const std::string& channelID) = 0;
  virtual Result<std::optional<ChannelInfo>> GetChannelBySession(const std::string& id) = 0;
  // Deletes the row, then the session's contents (a failed removal is only logged).
  virtual Status DeleteSession(const std::string& id) = 0;
  virtual Status UpdateSessionCompression(const std::string& id) = 0;
};

// One message index row the recorder writes, and how it fared.
struct IndexRow {
  const protocol::EnvelopeMessage* envelope;
  const std::string* preview;
  bool countsInSession;  // an ordinary message: its session's activity and count go up
  Status result;         // set by the write
};

class MessageIndex {
 public:
  virtual ~MessageIndex() = default;

  // Inserts the message's index row; the role comes from the sender's id.
  virtual Status SaveMessageIndex(const protocol::EnvelopeMessage& msg, const std::string& preview) = 0;
  // Whether the index has a row of that message id.
  virtual Result<bool> HasMessageIndex(const std::string& id) = 0;
  // Writes the rows of several batches in one transaction, each row's outcome in its result: a
  // refused row (an id used twice) loses no other. With `sessions`, the sessions of the rows
  // that count get their activity now and their message count raised in the same transaction.
  // Returns the transaction's failure, every row's result then set to it.
  virtual Status WriteRecorded(const std::vector<std::vector<IndexRow>*>& batches, SessionIndex* sessions) = 0;
  // The newest `limit` messages of a session (or of the channel when sessionID is empty), oldest
  // first.
  virtual Result<std::vector<protocol::EnvelopeMessage>> GetSessionHistory(const std::string& sessionID,
                                                                           const std::string& channelID,
                                                                           int64_t limit) = 0;
  virtual Result<std::vector<protocol::EnvelopeMessage>> GetChannelHistory(const std::string& channelID,
                                                                           int64_t limit) = 0;
  virtual Result<std::vector<protocol::EnvelopeMessage>> GetOfflineMessages(const std::string& participantID,
                                                                            const std::string& channelID,
                                                                            int64_t limit) = 0;
  virtual Status SaveCompressedHistory(const std::string& channelID, const std::string& summary,
                                       int64_t recentCount, int64_t originalCount) = 0;
  virtual Result<std::optional<CompressedHistory>> GetLatestCompressedHistory(const std::string& channelID) = 0;
  virtual Result<std::vector<CompressedHistory>> GetCompressedHistoryList(const std::string& channelID,
                                                                          int64_t limit) = 0;
};

}  // namespace halyx::storage
