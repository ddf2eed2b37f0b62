/*
 * Writes and reads the SQLite rows of recorded messages and compressed summaries through the
 * database handle `db_`. WriteRecorded inserts whole batches of index rows and raises the session
 * counters in one transaction, so everything inside it must use the connection it is handed, not
 * `db_`. The message history getters all end in GetSessionHistory and readEnvelope, the summary
 * getters in readHistories. Failures come back as Status or Result, except those of the session
 * updates, which are only logged.
 */
#include "storage/message_store.hpp"

#include <algorithm>
#include <map>
#include <boost/json.hpp>

#include "foundation/logger/log.hpp"
#include "storage/row_reader.hpp"
#include "storage/session_store.hpp"

namespace halyx::storage {

namespace bj = boost::json;

// The separator and the case both matter: "agent_7" and "agent-7" give "assistant", while "agent7"
// and "Agent_7" give "user".
std::string roleOfSender(std::string_view from) {
  return from.starts_with("agent_") || from.starts_with("agent-") ? "assistant" : "user";
}

namespace {
// Both SaveMessageIndex overloads bind these placeholders by position, so a column added or moved
// here changes both argument lists.
constexpr std::string_view kInsertIndex =
    "INSERT INTO messages_index (id, session_id, role, content_preview, unix_millis, from_participant) "
    "VALUES (?, ?, ?, ?, ?, ?)";
}

Status MessageStore::SaveMessageIndex(const protocol::EnvelopeMessage& msg, const std::string& preview) {
  return db_->exec(kInsertIndex, {msg.id, msg.sessionID, roleOfSender(msg.from), preview, msg.unixMillis, msg.from});
}

Status MessageStore::SaveMessageIndex(sql::Connection& c, const protocol::EnvelopeMessage& msg, const std::string& preview) {
  return c.run(kInsertIndex, {msg.id, msg.sessionID, roleOfSender(msg.from), preview, msg.unixMillis, msg.from}, nullptr);
}

Status MessageStore::WriteRecorded(const std::vector<std::vector<IndexRow>*>& batches, SessionIndex* sessions) {
  // Null when `sessions` is null or another kind of index; the rows are then written and the
  // session step is skipped.
  auto* store = dynamic_cast<SessionStore*>(sessions);
  // Rows are first written plainly, all in one transaction; a refused row (rare: an id used
  // twice) rolls it back, and the rows are written again each in a savepoint of its own, so that
  // it loses no other. Saving three statements a row is most of the transaction's cost.
  Status committed;
  // Take rows A, B, C with B's id already used. The first pass inserts A, fails at B and undoes A
  // without trying C; the second keeps A and C and leaves the error in B's result. That second
  // pass still succeeds as a whole, so callers must read each row's result, not just the returned
  // Status.
  for (bool eachAlone : {false, true}) {
    bool refused = false;
    committed = db_->transaction([&](sql::Connection& c) -> Status {
      // Made anew in each pass, so rows counted before a rollback do not count twice. Two accepted
      // messages of session s1 become one update by 2.
      std::map<std::string, int64_t> counted;  // session -> messages added to it
      for (std::vector<IndexRow>* batch : batches) {
        for (IndexRow& row : *batch) {
          if (eachAlone)
            if (auto st = c.run("SAVEPOINT record", {}, nullptr); !st) return st;
          row.result = SaveMessageIndex(c, *row.envelope, *row.preview);
          if (!row.result && !eachAlone) {
            refused = true;
            return row.result;
          }
          if (!row.result) {
            // Undoes just this row. ROLLBACK TO leaves the savepoint open, which is why the
            // RELEASE below runs for refused rows as well as accepted ones.
            if (auto st = c.run("ROLLBACK TO record", {}, nullptr); !st) return st;
          } else if (row.countsInSession && !row.envelope->sessionID.empty()) {
            ++counted[row.envelope->sessionID];
          }
          if (eachAlone)
            if (auto st = c.run("RELEASE record", {}, nullptr); !st) return st;
        }
      }
      // A failed session update is logged and the rows kept.
      if (store) {
        for (const auto& [session, n] : counted) {
          if (store->RecordSessionMessages(c, session, n)) continue;
          // Each part alone, to tell which one failed.
          if (auto st = store->UpdateSessionActivity(c, session); !st)
            Log("Secretary: failed to update session activity: {{e}}", "e", st.error());
          if (auto st = store->IncrementMessageCount(c, session, n); !st)
            Log("Secretary: failed to increment message count: {{e}}", "e", st.error());
        }
      }
      return {};
    });
    // Stops after a first pass that committed, and also after one that failed for another reason,
    // such as at the commit, where savepoints would not help.
    if (!refused) break;
  }
  // Rows inserted before the transaction failed still hold a success, though none of them was
  // kept.
  if (!committed)
    for (std::vector<IndexRow>* batch : batches)
      for (IndexRow& row : *batch) row.result = committed;
  return committed;
}

// A failed query is returned as an error and not as false, so "not there" and "could not tell"
// stay apart.
Result<bool> MessageStore::HasMessageIndex(const std::string& id) {
  bool found = false;
  auto st = db_->query("SELECT 1 FROM messages_index WHERE id = ?", {id}, [&](const sql::Row&) -> Status {
    found = true;
    return {};
  });
  if (!st) return fail(st.error());
  return found;
}

namespace {

// Columns are read by position, so both SELECTs in GetSessionHistory must keep the same order. An
// error in one of the five columns checked first fails the row, while a recipient list that is not
// a JSON array just leaves `to` empty.
Result<protocol::EnvelopeMessage> readEnvelope(const sql::Row& r) {
  protocol::EnvelopeMessage e;
  auto id = r.text(0, "id");
  auto channel = r.text(1, "channel_id");
  auto from = r.text(3, "from_participant");
  auto fromUsername = r.text(4, "from_username");
  auto type = r.text(7, "payload_type");
  for (const auto* t : {&id, &channel, &from, &fromUsername, &type})
    if (!*t) return fail(t->error());
  e.id = *id;
  e.channel = *channel;
  e.sessionID = r.textOrEmpty(2);
  e.from = *from;
  e.fromUsername = *fromUsername;
  boost::system::error_code ec;
  bj::value to = bj::parse(r.textOrEmpty(5), ec);
  if (!ec && to.is_array())
    for (const auto& p : to.get_array())
      if (p.is_string()) e.to.emplace_back(p.get_string());
  e.unixMillis = r.integer(6);
  e.payload.type = *type;
  bj::value data = bj::parse(r.textOrEmpty(8), ec);
  // A payload that does not parse is replaced by an error object, so one bad row does not cost the
  // caller the whole history.
  e.payload.data = ec ? bj::value(bj::object{{"error", "failed to parse payload"}}) : std::move(data);
  return e;
}

}  // namespace

Result<std::vector<protocol::EnvelopeMessage>> MessageStore::GetSessionHistory(const std::string& sessionID,
                                                                               const std::string& channelID,
                                                                               int64_t limit) {
  // The table `messages` is not part of the schema: until something creates it, this read
  // answers SQLite's "no such table" error, which callers log.
  std::string_view sql =
      sessionID.empty()
          ? "SELECT id, channel_id, session_id, from_participant, from_username, to_participants, unix_millis, "
            "payload_type, payload_data FROM messages WHERE channel_id = ? ORDER BY unix_millis DESC LIMIT ?"
          : "SELECT id, channel_id, session_id, from_participant, from_username, to_participants, unix_millis, "
            "payload_type, payload_data FROM messages WHERE session_id = ? ORDER BY unix_millis DESC LIMIT ?";
  std::vector<protocol::EnvelopeMessage> out;
  auto st = db_->query(sql, {sessionID.empty() ? channelID : sessionID, limit}, [&](const sql::Row& r) -> Status {
    auto e = readEnvelope(r);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
    return {};
  });
  if (!st) return fail(st.error());
  // DESC with LIMIT picks the newest rows and the reversal puts them in reading order: of times
  // 10, 20, 30, 40 with limit 2, the query gives 40, 30 and the caller gets 30, 40.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<protocol::EnvelopeMessage>> MessageStore::GetChannelHistory(const std::string& channelID,
                                                                               int64_t limit) {
  return GetSessionHistory("", channelID, limit);
}

Result<std::vector<protocol::EnvelopeMessage>> MessageStore::GetOfflineMessages(const std::string&,
                                                                                const std::string& channelID,
                                                                                int64_t limit) {
  return GetSessionHistory("", channelID, limit);
}

Status MessageStore::SaveCompressedHistory(const std::string& channelID, const std::string& summary,
                                           int64_t recentCount, int64_t originalCount) {
  // SQLite's datetime('now') is UTC text with the year first, so the ORDER BY in readHistories
  // sorts by time.
  return db_->exec(
      "INSERT INTO compressed_history (channel_id, compressed_at, summary, recent_messages_count, "
      "original_message_count) VALUES (?, datetime('now'), ?, ?, ?)",
      {channelID, summary, recentCount, originalCount});
}

namespace {

// Newest first and, unlike the message histories, not reversed: GetLatestCompressedHistory asks
// for one row and takes the front.
Result<std::vector<CompressedHistory>> readHistories(sql::Database& db, const std::string& channelID, int64_t limit) {
  std::vector<CompressedHistory> out;
  auto st = db.query(
      "SELECT id, channel_id, compressed_at, summary, recent_messages_count, original_message_count "
      "FROM compressed_history WHERE channel_id = ? ORDER BY compressed_at DESC LIMIT ?",
      {channelID, limit}, [&](const sql::Row& r) -> Status {
        auto channel = r.text(1, "channel_id");
        auto summary = r.text(3, "summary");
        if (!channel || !summary) return fail(!channel ? channel.error() : summary.error());
        auto at = timeColumn(r, 2, "compressed_at");
        if (!at) return fail(at.error());
        out.push_back({r.integer(0), *channel, text::rfc3339(*at, true), *summary, r.integer(4), r.integer(5)});
        return {};
      });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace

Result<std::optional<CompressedHistory>> MessageStore::GetLatestCompressedHistory(const std::string& channelID) {
  auto list = readHistories(*db_, channelID, 1);
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<CompressedHistory>();
  return std::optional<CompressedHistory>(list->front());
}

Result<std::vector<CompressedHistory>> MessageStore::GetCompressedHistoryList(const std::string& channelID,
                                                                             int64_t limit) {
  return readHistories(*db_, channelID, limit);
}

}  // namespace halyx::storage
