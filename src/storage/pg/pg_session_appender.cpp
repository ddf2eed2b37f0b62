#include "storage/pg/pg_session_appender.hpp"

#include <chrono>
#include <thread>

#include "core/format.hpp"
#include "platform/pg/error.hpp"
#include "core/safe_name.hpp"
#include "foundation/logger/log.hpp"
#include "storage/pg/pg_session_rows.hpp"

namespace halyx::storage {

namespace {

// The server cannot be reached now: the connection is gone or could not be made (class 08), or
// the server is shutting down or starting (57P01..57P03).
bool unreachable(const Error& e) { return pg::isConnectionError(e) || pg::sqlState(e).starts_with("57P"); }

}  // namespace

Result<std::string> PgSessionAppender::append(const std::string& channelID, const std::string& sessionID,
                                              llm::Message msg, Repeat, const std::string& envelopeID) {
  // The same names the file backend accepts, so both refuse the same traffic.
  if (channelID.empty() || !isSafePathComponent(channelID))
    return fail(sprintf("invalid channel name %q", channelID));
  if (!isSafePathComponent(sessionID)) return fail(sprintf("invalid session id %q", sessionID));
  std::string key = channelID + "/" + sessionID;
  pending_.push_back({channelID, sessionID, key, envelopeID, std::move(msg)});
  return key;
}

std::unordered_map<std::string, SessionWriteOutcome> PgSessionAppender::commit() {
  std::unordered_map<std::string, SessionWriteOutcome> outcomes;
  if (pending_.empty()) return outcomes;
  auto write = [&](pg::Connection& c) -> Status {
    for (const auto& p : pending_)
      if (auto r = appendSessionMessage(c, p.channelID, p.sessionID, p.message, p.envelopeID); !r)
        return fail(r.error());
    return {};
  };
  // While the server cannot be reached the batch is tried again and this thread holds its
  // queue, so the senders that fill it pause, as with a full lane, and nothing is dropped; the
  // messages keyed by envelope id are stored once however often the batch is tried.
  Status st = pool_->transaction(write);
  auto until = std::chrono::steady_clock::now() + kHoldWhileUnreachable;
  if (!st && unreachable(st.error()))
    Log("Secretary: PostgreSQL not reachable, recording waits for it: {{e}}", "e", st.error());
  while (!st && unreachable(st.error()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kRetrySpacing);
    st = pool_->transaction(write);
  }
  for (const auto& p : pending_) outcomes[p.key].status = st;
  pending_.clear();
  return outcomes;
}

}  // namespace halyx::storage
