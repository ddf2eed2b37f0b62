/*
 * Keeps the session rows in SQLite and turns them back into records. Reads go through one helper
 * that runs a query and converts each row by column position, and lookups of a single session take
 * the first entry of that list. Updates are single statements; those that take a connection run on
 * it, so they commit or roll back with the caller's transaction. An update for an unknown id
 * changes no row and is not reported, whereas deletion looks the row up first and fails without
 * it.
 */
#include "storage/session_store.hpp"

#include <unistd.h>

#include <cerrno>

#include "foundation/logger/log.hpp"
#include "platform/db_time.hpp"
#include "storage/channel_store.hpp"
#include "storage/row_reader.hpp"
#include "storage/session_columns.hpp"

namespace halyx::storage {
namespace {


// Columns are read by position, so the numbers here must follow the order in session_columns.hpp.
// Positions 9 and 10 exist only in kSessionAllColumns: withCompression may be true only for
// queries built on it.
Result<SessionInfo> readSession(const sql::Row& r, bool withCompression) {
  SessionInfo s;
  auto id = r.text(0, "id");
  auto channel = r.text(1, "channel_id");
  auto title = r.text(2, "title");
  auto createdBy = r.text(3, "created_by");
  // All four results are checked before one of them is dereferenced below.
  for (const auto* t : {&id, &channel, &title, &createdBy})
    if (!*t) return fail(t->error());
  auto created = timeColumn(r, 4, "created_at");
  if (!created) return fail(created.error());
  auto last = optionalTimeColumn(r, 5, "last_active");
  if (!last) return fail(last.error());
  s.id = *id;
  s.channelID = *channel;
  s.title = *title;
  s.createdBy = *createdBy;
  s.createdAt = *created;
  s.lastActive = *last;
  s.isActive = r.integer(6) != 0;
  s.messageCount = r.integer(7);
  s.summary = r.textOrEmpty(8);
  if (withCompression) {
    s.isCompressed = r.integer(9) != 0;
    auto at = optionalTimeColumn(r, 10, "compressed_at");
    if (!at) return fail(at.error());
    s.compressedAt = *at;
  }
  return s;
}

}  // namespace

// The flag must match the column list in the query text. One row that cannot be converted fails
// the call, and the rows gathered before it are discarded.
Result<std::vector<SessionInfo>> SessionStore::sessions(std::string_view sql, std::initializer_list<sql::Arg> args,
                                                        bool withCompression) {
  std::vector<SessionInfo> out;
  auto st = db_->query(sql, args, [&](const sql::Row& r) -> Status {
    auto s = readSession(r, withCompression);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

namespace {
// Keeps "no such session" apart from a failed query: an empty list becomes a successful empty
// optional, an error stays an error.
Result<std::optional<SessionInfo>> first(Result<std::vector<SessionInfo>> list) {
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<SessionInfo>();
  return std::optional<SessionInfo>(std::move(list->front()));
}
}  // namespace

// created_at is not listed, so it takes the column's default; readSession needs a value there.
Status SessionStore::CreateSession(const std::string& id, const std::string& channelID, const std::string& title,
                                   const std::string& createdBy) {
  return db_->exec(
      "INSERT INTO sessions (id, channel_id, title, created_by, last_active, is_active) "
      "VALUES (?, ?, ?, ?, datetime('now'), TRUE)",
      {id, channelID, title, createdBy});
}

Result<std::optional<SessionInfo>> SessionStore::GetSession(const std::string& id) {
  return first(sessions(std::string(kSessionAllColumns) + "WHERE id = ?", {id}, true));
}

Result<std::vector<SessionInfo>> SessionStore::GetChannelSessions(const std::string& channelID, int64_t limit) {
  // datetime('now') counts whole seconds, so sessions active within the same second tie and
  // created_at decides. Rows with a NULL last_active sort last, and SQLite takes a negative limit
  // as no limit.
  return sessions(std::string(kSessionAllColumns) + "WHERE channel_id = ? ORDER BY last_active DESC, created_at DESC LIMIT ?",
                  {channelID, limit}, true);
}

Result<std::vector<SessionInfo>> SessionStore::GetUserSessions(const std::string& participantID, int64_t limit) {
  // These columns leave out compression, so isCompressed and compressedAt keep their defaults in
  // the result even for a compressed session.
  return sessions(std::string(kSessionBasicColumns) + "WHERE created_by = ? ORDER BY last_active DESC, created_at DESC LIMIT ?",
                  {participantID, limit}, false);
}

namespace {
constexpr std::string_view kTouchSession = "UPDATE sessions SET last_active = datetime('now') WHERE id = ?";
// The addition is done by the database, not on a value read earlier, so successive recordings add
// up: 12 with a count of 3 becomes 15.
constexpr std::string_view kCountMessages = "UPDATE sessions SET message_count = message_count + ? WHERE id = ?";
}  // namespace

Status SessionStore::UpdateSessionActivity(const std::string& id) { return db_->exec(kTouchSession, {id}); }

Status SessionStore::UpdateSessionActivity(sql::Connection& c, const std::string& id) {
  return c.run(kTouchSession, {id}, nullptr);
}

Status SessionStore::IncrementMessageCount(sql::Connection& c, const std::string& id, int64_t count) {
  return c.run(kCountMessages, {count, id}, nullptr);
}

Status SessionStore::RecordSessionMessages(sql::Connection& c, const std::string& id, int64_t count) {
  return c.run("UPDATE sessions SET last_active = datetime('now'), message_count = message_count + ? WHERE id = ?",
               {count, id}, nullptr);
}

Status SessionStore::UpdateSessionTitle(const std::string& id, const std::string& title) {
  return db_->exec("UPDATE sessions SET title = ? WHERE id = ?", {title, id});
}

Status SessionStore::IncrementMessageCount(const std::string& id) {
  return db_->exec(kCountMessages, {int64_t{1}, id});
}

Status SessionStore::CloseSession(const std::string& id) {
  return db_->exec("UPDATE sessions SET is_active = FALSE WHERE id = ?", {id});
}

Result<std::optional<SessionInfo>> SessionStore::GetActiveSession(const std::string& channelID) {
  // Several sessions of a channel may be active at once; the one used last is returned. Its
  // compression fields are not read.
  return first(sessions(std::string(kSessionBasicColumns) +
                            "WHERE channel_id = ? AND is_active = TRUE ORDER BY last_active DESC LIMIT 1",
                        {channelID}, false));
}

Result<std::optional<ChannelInfo>> SessionStore::GetChannelBySession(const std::string& id) {
  return queryChannel(*db_,
                      "SELECT c.id, c.name, c.created_at, c.last_active FROM channels c "
                      "INNER JOIN sessions s ON c.id = s.channel_id WHERE s.id = ?",
                      id);
}

Status SessionStore::DeleteSession(const std::string& id) {
  std::optional<std::string> channelID;
  // The contents are found by channel and session id, so the channel must be read while the row
  // still exists.
  auto st = db_->query("SELECT channel_id FROM sessions WHERE id = ?", {id}, [&](const sql::Row& r) -> Status {
    auto c = r.text(0, "channel_id");
    if (!c) return fail(c.error());
    channelID = *c;
    return {};
  });
  if (!st) return st;
  if (!channelID) return fail(noRows());
  // The row goes first: if this fails, the contents are still there for the session that remains
  // listed.
  if (auto del = db_->exec("DELETE FROM sessions WHERE id = ?", {id}); !del) return del;

  contents_.remove(*channelID, id);
  return {};
}

Status SessionStore::UpdateSessionCompression(const std::string& id) {
  // The time is taken from this process's clock and bound as text, while last_active is set by
  // SQLite's own datetime('now').
  std::string now = dbtime::storeForm(std::chrono::system_clock::now());
  return db_->exec("UPDATE sessions SET is_compressed = TRUE, compressed_at = ? WHERE id = ?", {now, id});
}

}  // namespace halyx::storage
