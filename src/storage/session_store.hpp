// Database access for sessions; deleting a session also removes its session file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/index.hpp"
#include "storage/session_contents.hpp"
#include "storage/records.hpp"

namespace halyx::storage {

class SessionStore final : public SessionIndex {
 public:
  // DeleteSession removes the session's contents from `contents`.
  SessionStore(DB db, SessionContents& contents) : db_(std::move(db)), contents_(contents) {}
  // The same with the session files of `files`.
  SessionStore(DB db, FileStore& files)
      : db_(std::move(db)), ownContents_(std::make_unique<FileSessionContents>(files)), contents_(*ownContents_) {}

  Status CreateSession(const std::string& id, const std::string& channelID, const std::string& title,
                       const std::string& createdBy) override;
  Result<std::optional<SessionInfo>> GetSession(const std::string& id) override;
  Result<std::vector<SessionInfo>> GetChannelSessions(const std::string& channelID, int64_t limit) override;
  Result<std::vector<SessionInfo>> GetUserSessions(const std::string& participantID, int64_t limit) override;
  Status UpdateSessionActivity(const std::string& id) override;
  Status UpdateSessionTitle(const std::string& id, const std::string& title) override;
  Status IncrementMessageCount(const std::string& id) override;
  // Recorded messages: last activity now and `count` more messages, inside a transaction the
  // caller holds on `c`.
  Status UpdateSessionActivity(sql::Connection& c, const std::string& id);
  Status IncrementMessageCount(sql::Connection& c, const std::string& id, int64_t count = 1);
  // Both at once, in one statement: the session's activity now and `count` more messages.
  Status RecordSessionMessages(sql::Connection& c, const std::string& id, int64_t count);
  Status CloseSession(const std::string& id) override;
  Result<std::optional<SessionInfo>> GetActiveSession(const std::string& channelID) override;
  Result<std::optional<ChannelInfo>> GetChannelBySession(const std::string& id) override;
  // Deletes the row, then the session's contents (a failed removal is only logged).
  Status DeleteSession(const std::string& id) override;
  Status UpdateSessionCompression(const std::string& id) override;

 private:
  // Runs a query whose rows are sessions; `withCompression` reads the last two columns too.
  Result<std::vector<SessionInfo>> sessions(std::string_view sql, std::initializer_list<sql::Arg> args,
                                            bool withCompression);

  DB db_;
  std::unique_ptr<SessionContents> ownContents_;  // when made with a file store
  SessionContents& contents_;
};

}  // namespace halyx::storage
