// Sessions' contents in PostgreSQL, for nodes that share no data directory: a row per recorded
// message (an append is one insert, keyed by its envelope id so a message delivered again is
// stored once), the compression records beside them, and a session read by one query. The
// readers see exactly the documents the file backend would load for the same traffic.
#pragma once

#include "storage/pg/pg_database.hpp"
#include "storage/session_contents.hpp"

namespace halyx::storage {

class PgSessionContents final : public SessionContents {
 public:
  explicit PgSessionContents(PgPool pool) : pool_(std::move(pool)) {}

  Result<MessagesView> llmReadyMessages(const std::string& channelID, const std::string& sessionID) override;
  Result<MessagesView> userVisibleMessages(const std::string& channelID, const std::string& sessionID) override;
  Result<SessionFile> load(const std::string& channelID, const std::string& sessionID) override;
  Status compress(const std::string& channelID, const std::string& sessionID, const std::string& summary,
                  int64_t originalCount, const std::vector<llm::Message>& recent) override;
  void remove(const std::string& channelID, const std::string& sessionID) override;
  int64_t bytesOf(const std::string& channelID, const std::string& sessionID) override;
  std::unique_ptr<SessionAppender> appender() override;

 private:
  PgPool pool_;
};

}  // namespace halyx::storage
