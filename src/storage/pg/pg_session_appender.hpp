// The recorder's appends into PostgreSQL, for one recording thread: at commit, every message
// queued since the last one is one insert, all of them in one transaction. A message whose
// envelope id is stored already is left out by the unique key, so a delivery repeated after a
// takeover or a restart can never store it twice.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/pg/pg_database.hpp"
#include "storage/session_appender.hpp"

namespace halyx::storage {

class PgSessionAppender final : public SessionAppender {
 public:
  explicit PgSessionAppender(PgPool pool) : pool_(std::move(pool)) {}

  Result<std::string> append(const std::string& channelID, const std::string& sessionID, llm::Message msg,
                             Repeat repeat = Repeat::No, const std::string& envelopeID = {}) override;
  bool hasPending() const override { return !pending_.empty(); }
  std::unordered_map<std::string, SessionWriteOutcome> commit() override;

  // How long a commit waits for an unreachable server before it reports the batch failed (a
  // stop must not wait forever), and how often it tries again meanwhile.
  static constexpr std::chrono::seconds kHoldWhileUnreachable{120};
  static constexpr std::chrono::milliseconds kRetrySpacing{500};

 private:
  struct Pending {
    std::string channelID, sessionID, key, envelopeID;
    llm::Message message;
  };
  PgPool pool_;
  std::vector<Pending> pending_;
};

}  // namespace halyx::storage
