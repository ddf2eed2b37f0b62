// The index in PostgreSQL, for nodes that share no data directory: the same rows, the same
// answers as the SQLite index (times at the precision SQLite keeps them, rows in the order it
// gives them). The writes the hub makes on its I/O threads (sessions opened and titled, members
// joining and leaving) go through a write-behind queue, and what routing and moderation read of
// them is kept in memory by the node, so that an I/O thread waits for PostgreSQL only to read
// what this node has not seen yet. Every other read first drains the queue: it sees every
// write this node made before it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "storage/index.hpp"
#include "storage/pg/pg_database.hpp"
#include "storage/pg/pg_write_behind.hpp"
#include "storage/session_contents.hpp"

namespace halyx::storage {

class PgChannelIndex final : public ChannelIndex {
 public:
  PgChannelIndex(PgPool pool, std::shared_ptr<PgWriteBehind> writes)
      : pool_(std::move(pool)), writes_(std::move(writes)) {}

  Status CreateChannel(const std::string& id, const std::string& name) override;
  Status AddMember(const std::string& channelID, const std::string& participantID, const std::string& username,
                   const std::string& kind) override;
  Status AddMembers(const std::vector<NewMember>& members) override;
  Status RemoveMember(const std::string& channelID, const std::string& participantID) override;
  Result<std::vector<MemberInfo>> GetMembers(const std::string& channelID) override;
  Result<std::shared_ptr<const std::vector<MemberInfo>>> SharedMembers(const std::string& channelID) override;
  Result<bool> ChannelExists(const std::string& channelID) override;
  Result<std::optional<ChannelInfo>> GetChannelByID(const std::string& channelID) override;
  Result<std::vector<ChannelInfo>> GetUserChannels(const std::string& participantID) override;

 private:
  // Applies a change to the member list kept of the channel, if one is kept.
  void changeMembers(const std::string& channelID, const std::function<void(std::vector<MemberInfo>&)>& change);

  PgPool pool_;
  std::shared_ptr<PgWriteBehind> writes_;
  std::shared_mutex cacheLock_;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<MemberInfo>>> members_;
  std::unordered_map<std::string, uint64_t> changes_;
};

class PgSessionIndex final : public SessionIndex {
 public:
  // DeleteSession removes the session's contents from `contents`.
  PgSessionIndex(PgPool pool, std::shared_ptr<PgWriteBehind> writes, SessionContents& contents,
                 size_t routingCapacity = 200'000)
      : pool_(std::move(pool)), writes_(std::move(writes)), contents_(contents), capacity_(routingCapacity) {}

  Status CreateSession(const std::string& id, const std::string& channelID, const std::string& title,
                       const std::string& createdBy) override;
  Result<std::optional<SessionInfo>> GetSession(const std::string& id) override;
  Result<std::optional<SessionInfo>> RoutingSession(const std::string& id) override;
  Result<std::vector<SessionInfo>> GetChannelSessions(const std::string& channelID, int64_t limit) override;
  Result<std::vector<SessionInfo>> GetUserSessions(const std::string& participantID, int64_t limit) override;
  Status UpdateSessionActivity(const std::string& id) override;
  Status UpdateSessionTitle(const std::string& id, const std::string& title) override;
  Status IncrementMessageCount(const std::string& id) override;
  Status CloseSession(const std::string& id) override;
  Result<std::optional<SessionInfo>> GetActiveSession(const std::string& channelID) override;
  Result<std::optional<ChannelInfo>> GetChannelBySession(const std::string& id) override;
  Status DeleteSession(const std::string& id) override;
  Status UpdateSessionCompression(const std::string& id) override;

 private:
  void remember(const SessionInfo& s);

  PgPool pool_;
  std::shared_ptr<PgWriteBehind> writes_;
  SessionContents& contents_;
  const size_t capacity_;
  std::shared_mutex routingLock_;
  std::unordered_map<std::string, SessionInfo> routing_;  // what routing reads of sessions seen here
};

class PgMessageIndex final : public MessageIndex {
 public:
  PgMessageIndex(PgPool pool, std::shared_ptr<PgWriteBehind> writes)
      : pool_(std::move(pool)), writes_(std::move(writes)) {}

  Status SaveMessageIndex(const protocol::EnvelopeMessage& msg, const std::string& preview) override;
  Result<bool> HasMessageIndex(const std::string& id) override;
  // With `sessions` (any session index: the rows are PostgreSQL's own), the sessions counted.
  Status WriteRecorded(const std::vector<std::vector<IndexRow>*>& batches, SessionIndex* sessions) override;
  Result<std::vector<protocol::EnvelopeMessage>> GetSessionHistory(const std::string& sessionID,
                                                                   const std::string& channelID,
                                                                   int64_t limit) override;
  Result<std::vector<protocol::EnvelopeMessage>> GetChannelHistory(const std::string& channelID,
                                                                   int64_t limit) override;
  Result<std::vector<protocol::EnvelopeMessage>> GetOfflineMessages(const std::string& participantID,
                                                                    const std::string& channelID,
                                                                    int64_t limit) override;
  Status SaveCompressedHistory(const std::string& channelID, const std::string& summary, int64_t recentCount,
                               int64_t originalCount) override;
  Result<std::optional<CompressedHistory>> GetLatestCompressedHistory(const std::string& channelID) override;
  Result<std::vector<CompressedHistory>> GetCompressedHistoryList(const std::string& channelID,
                                                                  int64_t limit) override;

 private:
  PgPool pool_;
  std::shared_ptr<PgWriteBehind> writes_;
};

}  // namespace halyx::storage
