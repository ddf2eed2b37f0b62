/*
 * Reads, compresses, measures and deletes a session's rows, taking a connection or a transaction
 * from pool_ as each call needs. Both message views go through load(), which builds the whole
 * document first. Compression deletes no messages: it appends the summary as one more message,
 * copies it into the header and adds a record of where it stands, all in one transaction.
 */
#include "storage/pg/pg_session_contents.hpp"

#include <chrono>

#include "core/format.hpp"
#include "foundation/logger/log.hpp"
#include "storage/pg/pg_session_appender.hpp"
#include "storage/pg/pg_session_rows.hpp"
#include "storage/pg/pg_times.hpp"

namespace halyx::storage {

namespace {

constexpr std::string_view kInsertSummary =
    "INSERT INTO session_messages (channel_id, session_id, body) VALUES ($1, $2, $3)";

// The header holds only the latest compression, each one overwriting the last; earlier ones stay
// in session_compressions.
constexpr std::string_view kMarkCompressed = R"SQL(
UPDATE session_documents SET compressed_summary = $3, compressed_at = $4, original_message_count = $5,
                             recent_messages_kept = $6
 WHERE channel_id = $1 AND session_id = $2)SQL";

// The count(*) has no GROUP BY, so it yields one row even for a session with no records: the first
// gets position 0, the third position 2. $4 goes in twice, as summary_index and
// summary_message_index.
constexpr std::string_view kAddCompression = R"SQL(
INSERT INTO session_compressions (channel_id, session_id, position, compressed_at, summary_index,
                                  original_count, kept_recent_count, summary_message_index)
SELECT $1, $2, count(*), $3, $4, $5, $6, $4 FROM session_compressions WHERE channel_id = $1 AND session_id = $2)SQL";

// The bytes the session's messages take as stored: what the session-size bound counts.
constexpr std::string_view kBytes = R"SQL(
SELECT coalesce(sum(octet_length(body::text)), 0)::bigint FROM session_messages
 WHERE channel_id = $1 AND session_id = $2)SQL";

}  // namespace

Result<SessionFile> PgSessionContents::load(const std::string& channelID, const std::string& sessionID) {
  // The lambda returns success even when the load fails, so the load's own error travels in doc
  // and st tells only of withConnection. With neither failed, an empty optional still means there
  // is no such session.
  Result<std::optional<SessionFile>> doc = std::optional<SessionFile>();
  auto st = pool_->withConnection([&](pg::Connection& c) -> Status {
    doc = loadSessionDocument(c, channelID, sessionID);
    return {};
  });
  if (!st) return fail(errorf("failed to read file: %w", st.error()));
  if (!doc) return fail(errorf("failed to read file: %w", doc.error()));
  if (!*doc) return fail("session file not found: " + channelID + "/" + sessionID);
  return std::move(**doc);
}

Result<MessagesView> PgSessionContents::llmReadyMessages(const std::string& channelID, const std::string& sessionID) {
  auto doc = load(channelID, sessionID);
  if (!doc) return fail(doc.error());
  return llmReadyView(std::move(*doc));
}

Result<MessagesView> PgSessionContents::userVisibleMessages(const std::string& channelID,
                                                            const std::string& sessionID) {
  auto doc = load(channelID, sessionID);
  if (!doc) return fail(doc.error());
  return userVisibleView(std::move(*doc));
}

Status PgSessionContents::compress(const std::string& channelID, const std::string& sessionID,
                                   const std::string& summary, int64_t originalCount,
                                   const std::vector<llm::Message>& recent) {
  // A second compression of the same session waits at the row lock below until the first one's
  // transaction ends, so the two take turns numbering their records.
  return pool_->transaction([&](pg::Connection& c) -> Status {
    // The session's rows stay locked while the summary goes in, as the file's lock keeps a
    // recording out of the file backend's rewrite.
    auto locked = c.run("SELECT 1 FROM session_documents WHERE channel_id = $1 AND session_id = $2 FOR UPDATE",
                        {std::string_view(channelID), std::string_view(sessionID)});
    if (!locked) return fail(errorf("failed to read file: %w", locked.error()));
    if (locked->empty()) return fail("failed to read file: session file not found: " + channelID + "/" + sessionID);
    auto count = c.run("SELECT count(*)::bigint FROM session_messages WHERE channel_id = $1 AND session_id = $2",
                       {std::string_view(channelID), std::string_view(sessionID)});
    if (!count) return fail(count.error());
    // Counted before the summary goes in, so it serves as the summary's zero-based index: with 40
    // messages stored, the summary gets index 40.
    int64_t n = count->integer(0, 0);
    std::string body = llm::encodeMessage(llm::Message::text("system", std::string(kSummaryMarker) + summary));
    int64_t now = toNanos(std::chrono::system_clock::now());
    // Only the size of recent is used; its messages are not written.
    int64_t kept = static_cast<int64_t>(recent.size());
    std::string_view ch(channelID), sid(sessionID);
    if (auto r = c.run(kInsertSummary, {ch, sid, std::string_view(body)}); !r) return fail(r.error());
    if (auto r = c.run(kMarkCompressed, {ch, sid, std::string_view(body), now, originalCount, kept}); !r)
      return fail(r.error());
    if (auto r = c.run(kAddCompression, {ch, sid, now, n, originalCount, kept}); !r) return fail(r.error());
    Log("FileStore: compressed session {{sid}}, appended summary at index {{idx}}, kept {{n}} recent messages", "sid",
        sessionID, "idx", n, "n", kept);
    return {};
  });
}

void PgSessionContents::remove(const std::string& channelID, const std::string& sessionID) {
  auto st = pool_->transaction([&](pg::Connection& c) -> Status {
    // A table name cannot be a bound parameter, so it is joined into the text from this fixed
    // list; the ids stay bound.
    for (std::string_view table : {"session_messages", "session_compressions", "stream_pieces", "session_documents"})
      if (auto r = c.run("DELETE FROM " + std::string(table) + " WHERE channel_id = $1 AND session_id = $2",
                         {std::string_view(channelID), std::string_view(sessionID)});
          !r)
        return fail(r.error());
    return {};
  });
  // The caller gets no status, so a failure shows only in the log.
  if (!st)
    Log("SessionStore: failed to delete session file {{path}}: {{err}}", "path", channelID + "/" + sessionID, "err",
        st.error());
}

int64_t PgSessionContents::bytesOf(const std::string& channelID, const std::string& sessionID) {
  auto r = pool_->run(kBytes, {std::string_view(channelID), std::string_view(sessionID)});
  // 0 comes back both for a session with no messages and for a failed query.
  return r && !r->empty() ? r->integer(0, 0) : 0;
}

// Each appender has its own queue, so its commit writes only the messages appended to it.
std::unique_ptr<SessionAppender> PgSessionContents::appender() { return std::make_unique<PgSessionAppender>(pool_); }

}  // namespace halyx::storage
