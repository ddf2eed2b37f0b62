// What every reader and the recorder use of sessions' recorded contents, whichever backend keeps
// them: the session files under data/messages (the default, FileSessionContents) or PostgreSQL
// (for nodes that share no data directory). Every call may block: callers run it on the
// blocking pool or a recording thread, never on an I/O thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "foundation/llm/message.hpp"
#include "storage/file_store.hpp"
#include "storage/session_appender.hpp"
#include "storage/session_file.hpp"

namespace halyx::storage {

class SessionContents {
 public:
  virtual ~SessionContents() = default;

  // The summary (if any) followed by every message that is not a summary: what agents and
  // history requests get.
  virtual Result<MessagesView> llmReadyMessages(const std::string& channelID, const std::string& sessionID) = 0;
  // Every message that is not a summary: what the session's page shows.
  virtual Result<MessagesView> userVisibleMessages(const std::string& channelID, const std::string& sessionID) = 0;
  // The whole recorded session (an empty one when nothing was recorded), for compression.
  virtual Result<SessionFile> load(const std::string& channelID, const std::string& sessionID) = 0;
  // Replaces the older part by `summary`, keeping `recent`, and records the compression.
  virtual Status compress(const std::string& channelID, const std::string& sessionID, const std::string& summary,
                          int64_t originalCount, const std::vector<llm::Message>& recent) = 0;
  // Removes the session's contents, so that a recording in progress cannot bring them back; a
  // session with none is no error. A failure is only logged: the session's row is gone already.
  virtual void remove(const std::string& channelID, const std::string& sessionID) = 0;
  // The bytes the session's contents take, as the session-size bound counts them; 0 for none.
  virtual int64_t bytesOf(const std::string& channelID, const std::string& sessionID) = 0;
  // A new appender for one recording thread (see SessionAppender).
  virtual std::unique_ptr<SessionAppender> appender() = 0;
};

// The default backend: session files, by the file store's own code.
class FileSessionContents final : public SessionContents {
 public:
  explicit FileSessionContents(FileStore& files) : files_(files) {}

  Result<MessagesView> llmReadyMessages(const std::string& channelID, const std::string& sessionID) override;
  Result<MessagesView> userVisibleMessages(const std::string& channelID, const std::string& sessionID) override;
  Result<SessionFile> load(const std::string& channelID, const std::string& sessionID) override;
  Status compress(const std::string& channelID, const std::string& sessionID, const std::string& summary,
                  int64_t originalCount, const std::vector<llm::Message>& recent) override;
  void remove(const std::string& channelID, const std::string& sessionID) override;
  int64_t bytesOf(const std::string& channelID, const std::string& sessionID) override;
  std::unique_ptr<SessionAppender> appender() override;

  FileStore& files() { return files_; }

 private:
  FileStore& files_;
};

}  // namespace halyx::storage
