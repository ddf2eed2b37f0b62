/*
 * Stores channels, members, sessions and message index rows through a PostgreSQL pool, with a
 * write-behind queue for part of the writes. A queued write returns before its statement has run,
 * and the matching change to the member lists or the routing map is made in memory by the same
 * call. Most reads and direct updates drain the queue first, because a row they need may still be
 * waiting in it. Rows of messages are inserted directly, one at a time or in batches that also add
 * to the sessions' counts. Each map in memory has its own shared lock, which is not held during a
 * query.
 */
#include "storage/pg/pg_index.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "foundation/logger/log.hpp"
#include "platform/db_time.hpp"
#include "platform/pg/error.hpp"
#include "storage/message_store.hpp"
#include "storage/session_columns.hpp"
#include "storage/pg/pg_times.hpp"
#include "storage/row_reader.hpp"

namespace halyx::storage {
namespace {

using std::string_view;

// Now as SQLite's datetime('now') and CURRENT_TIMESTAMP keep it: to the second.
int64_t nowToTheSecond() {
  // Floors, does not round: 12:00:05.900 is kept as 12:00:05. Rows written within one second
  // therefore carry equal times, and a sort by time needs a further key to tell them apart.
  return toNanos(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Now as the SQLite stores write it themselves and read it back (dbtime's stored form).
int64_t nowAsStored() {
  // The round trip through the stored text drops whatever precision that text does not hold, so
  // the number equals what a reader of the text would get. If the text does not parse back, the
  // unreduced time is used.
  auto now = std::chrono::system_clock::now();
  auto back = dbtime::parse(dbtime::storeForm(now));
  return toNanos(back ? *back : now);
}

// NULL becomes an empty optional, which keeps "never active" apart from a real time whose number
// is 0.
std::optional<text::SysTime> optionalTime(const pg::Rows& r, int row, int col) {
  if (r.isNull(row, col)) return std::nullopt;
  return fromNanos(r.integer(row, col));
}

// A write of the queue: its statements on the queue's connection, in one transaction.
Status inTransaction(pg::Connection& c, const std::function<Status()>& body) {
  // When BEGIN fails the body is not run, so nothing has to be undone.
  if (auto r = c.run("BEGIN"); !r) return fail(r.error());
  Status st = body();
  // The body's status picks the ending. A failed COMMIT is reported, since the writes are then not
  // kept; a failed ROLLBACK is not, so that the caller gets the body's error, which is the cause.
  if (auto r = c.run(st ? "COMMIT" : "ROLLBACK"); !r && st) return fail(r.error());
  return st;
}

// Drops the rows and keeps only success or failure. An UPDATE or DELETE that matches no row counts
// as success here.
Status statusOf(const Result<pg::Rows>& r) {
  if (!r) return fail(r.error());
  return {};
}

// A channel that exists keeps its name and its creation time, so the statement can be run before
// every member insert without harm to a channel named earlier.
constexpr string_view kInsertChannel =
    "INSERT INTO channels (id, name, created_at) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING";
// Joining again updates the one row of that channel and participant, including the time of
// joining, instead of failing on the duplicate.
constexpr string_view kInsertMember = R"SQL(
INSERT INTO channel_members (channel_id, participant_id, username, kind, joined_at) VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (channel_id, participant_id)
DO UPDATE SET username = excluded.username, kind = excluded.kind, joined_at = excluded.joined_at)SQL";

// Reads by position: the SELECT must give id, name, created_at and last_active in this order, as
// the channel queries below do.
ChannelInfo readChannel(const pg::Rows& r, int row) {
  return ChannelInfo{std::string(r.text(row, 0)), std::string(r.text(row, 1)), fromNanos(r.integer(row, 2)),
                     optionalTime(r, row, 3)};
}

// No matching row is a success with an empty optional; an error means that the query itself
// failed.
Result<std::optional<ChannelInfo>> oneChannel(pg::Pool& pool, string_view sql, const std::string& arg) {
  auto r = pool.run(sql, {string_view(arg)});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<ChannelInfo>();
  return std::optional<ChannelInfo>(readChannel(*r, 0));
}

// Members in the order SQLite reads them, by its index on (channel_id, participant_id).
void sortMembers(std::vector<MemberInfo>& members) {
  // Compares the ids byte by byte, so "B" comes before "a". A participant appears once per
  // channel, so there are no ties for the unstable sort to reorder.
  std::sort(members.begin(), members.end(),
            [](const MemberInfo& a, const MemberInfo& b) { return a.participantID < b.participantID; });
}

}  // namespace

// --- channels ---

Status PgChannelIndex::CreateChannel(const std::string& id, const std::string& name) {
  int64_t now = nowToTheSecond();
  // The lambda runs after this call has returned, so it captures the strings by value; the views
  // passed to run() point into those copies. Success here means queued, not written.
  writes_->push("creating a channel", [id, name, now](pg::Connection& c) {
    return statusOf(c.run(kInsertChannel, {string_view(id), string_view(name), now}));
  });
  return {};
}

void PgChannelIndex::changeMembers(const std::string& channelID,
                                   const std::function<void(std::vector<MemberInfo>&)>& change) {
  // The exclusive lock is held while `change` runs, so `change` must not call anything that takes
  // cacheLock_ again.
  std::unique_lock lk(cacheLock_);
  // Counted even when no list is kept: a SharedMembers query may be under way for this channel,
  // and the new number tells it that its rows may be out of date.
  ++changes_[channelID];
  auto it = members_.find(channelID);
  if (it == members_.end()) return;
  // Earlier callers of SharedMembers may still be reading the old list without a lock. The change
  // is made on a copy and the pointer is swapped, so a list once handed out stays as it was.
  auto changed = std::make_shared<std::vector<MemberInfo>>(*it->second);
  change(*changed);
  it->second = std::move(changed);
}

namespace {
// Does to a kept list what the upsert does to the table: replaces the member with the same id or
// adds a new one, then restores the order by id, since an added member lands at the end.
void putMember(std::vector<MemberInfo>& list, MemberInfo m) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const MemberInfo& x) { return x.participantID == m.participantID; });
  if (it != list.end())
    *it = std::move(m);
  else
    list.push_back(std::move(m));
  sortMembers(list);
}
}  // namespace

Status PgChannelIndex::AddMember(const std::string& channelID, const std::string& participantID,
                                 const std::string& username, const std::string& kind) {
  return AddMembers({{channelID, participantID, username, kind}});
}

Status PgChannelIndex::AddMembers(const std::vector<NewMember>& members) {
  // Without members there is nothing to queue, and no empty transaction is run.
  if (members.empty()) return {};
  int64_t created = nowToTheSecond();
  // Taken once, so that the queued rows and the kept lists get the same time of joining for the
  // whole batch.
  int64_t joined = nowAsStored();
  writes_->push("adding channel members", [members, created, joined](pg::Connection& c) {
    // One transaction for the batch: if one member is refused, the inserts before it are rolled
    // back too.
    return inTransaction(c, [&]() -> Status {
      for (const auto& m : members) {
        string_view ch(m.channelID);
        // Makes sure that the channel's row exists before its member's. A channel first seen here
        // gets its id as its name; one created earlier keeps its own.
        if (auto r = c.run(kInsertChannel, {ch, ch, created}); !r) return fail(r.error());
        if (auto r = c.run(kInsertMember, {ch, string_view(m.participantID), string_view(m.username),
                                           string_view(m.kind), joined});
            !r)
          return fail(r.error());
      }
      return {};
    });
  });
  // This must follow the push. If the count rose first, a SharedMembers call could read the new
  // count, drain a queue without this write, query rows that lack the member, find the count
  // unchanged and keep that list.
  for (const auto& m : members)
    changeMembers(m.channelID, [&](std::vector<MemberInfo>& list) {
      putMember(list, {m.participantID, m.username, m.kind, fromNanos(joined)});
    });
  return {};
}

Status PgChannelIndex::RemoveMember(const std::string& channelID, const std::string& participantID) {
  writes_->push("removing a channel member", [channelID, participantID](pg::Connection& c) {
    return statusOf(c.run("DELETE FROM channel_members WHERE channel_id = $1 AND participant_id = $2",
                          {string_view(channelID), string_view(participantID)}));
  });
  // Queued first and then applied in memory, in the same order as in AddMembers. Removing a
  // participant who is not a member changes no row and no entry.
  changeMembers(channelID, [&](std::vector<MemberInfo>& list) {
    std::erase_if(list, [&](const MemberInfo& m) { return m.participantID == participantID; });
  });
  return {};
}

Result<std::vector<MemberInfo>> PgChannelIndex::GetMembers(const std::string& channelID) {
  auto shared = SharedMembers(channelID);
  if (!shared) return fail(shared.error());
  // Copies the vector, so the caller may change its result. Use SharedMembers where reading is
  // enough.
  return **shared;
}

Result<std::shared_ptr<const std::vector<MemberInfo>>> PgChannelIndex::SharedMembers(const std::string& channelID) {
  // Stands for a channel without an entry in changes_; the comparison after the query also reads a
  // missing entry as 0.
  uint64_t changesBefore = 0;
  {
    std::shared_lock lk(cacheLock_);
    // A kept list needs neither the queue nor PostgreSQL, since this node's changes were already
    // applied to it.
    if (auto it = members_.find(channelID); it != members_.end()) return it->second;
    if (auto it = changes_.find(channelID); it != changes_.end()) changesBefore = it->second;
  }
  // Members this node added may still be queued; this runs on an I/O thread, so not for long.
  if (auto st = writes_->drain(PgWriteBehind::kIoDrainLimit); !st) return fail(st.error());
  auto r = pool_->run("SELECT participant_id, username, kind, joined_at FROM channel_members WHERE channel_id = $1",
                      {string_view(channelID)});
  if (!r) return fail(r.error());
  auto members = std::make_shared<std::vector<MemberInfo>>();
  for (int i = 0; i < r->size(); ++i)
    members->push_back({std::string(r->text(i, 0)), std::string(r->text(i, 1)), std::string(r->text(i, 2)),
                        fromNanos(r->integer(i, 3))});
  sortMembers(*members);
  std::unique_lock lk(cacheLock_);
  // The list is kept only if no change came in during the query. With a count of 3 before and 4
  // now, the rows may lack the latest change: they are returned to this caller but not stored, and
  // the next call queries again.
  if (auto it = changes_.find(channelID); (it == changes_.end() ? 0 : it->second) == changesBefore)
    members_.insert_or_assign(channelID, members);
  return std::shared_ptr<const std::vector<MemberInfo>>(std::move(members));
}

Result<bool> PgChannelIndex::ChannelExists(const std::string& channelID) {
  // Without the drain, a channel just created by this node could be reported as missing.
  if (auto st = writes_->drain(); !st) return fail(st.error());
  auto r = pool_->run("SELECT 1 FROM channels WHERE id = $1", {string_view(channelID)});
  if (!r) return fail(r.error());
  return !r->empty();
}

Result<std::optional<ChannelInfo>> PgChannelIndex::GetChannelByID(const std::string& channelID) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  return oneChannel(*pool_, "SELECT id, name, created_at, last_active FROM channels WHERE id = $1", channelID);
}

Result<std::vector<ChannelInfo>> PgChannelIndex::GetUserChannels(const std::string& participantID) {
  // Asked when an agent joins, on an I/O thread.
  if (auto st = writes_->drain(PgWriteBehind::kIoDrainLimit); !st) return fail(st.error());
  // PostgreSQL sorts NULL first in descending order, where SQLite sorts it last; NULLS LAST gives
  // both the same answer.
  auto r = pool_->run(
      "SELECT c.id, c.name, c.created_at, c.last_active FROM channels c "
      "INNER JOIN channel_members m ON c.id = m.channel_id WHERE m.participant_id = $1 "
      "ORDER BY c.last_active DESC NULLS LAST, c.created_at DESC NULLS LAST",
      {string_view(participantID)});
  if (!r) return fail(r.error());
  std::vector<ChannelInfo> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(readChannel(*r, i));
  return out;
}

// --- sessions ---

namespace {

// The order of SQLite's: the newest activity first, sessions never active last, and sessions
// of the same second in the order they were made.
constexpr const char* kNewestFirst = "ORDER BY last_active DESC NULLS LAST, created_at DESC NULLS LAST, made_order ";

// Reads by position, so the columns must come in the order used here. Pass withCompression only
// with a query that also selects columns 9 and 10; otherwise the two compression fields keep their
// defaults.
SessionInfo readSession(const pg::Rows& r, int i, bool withCompression) {
  SessionInfo s;
  s.id = r.text(i, 0);
  s.channelID = r.text(i, 1);
  s.title = r.text(i, 2);
  s.createdBy = r.text(i, 3);
  s.createdAt = fromNanos(r.integer(i, 4));
  s.lastActive = optionalTime(r, i, 5);
  s.isActive = r.boolean(i, 6);
  s.messageCount = r.integer(i, 7);
  s.summary = r.text(i, 8);
  if (withCompression) {
    s.isCompressed = r.boolean(i, 9);
    s.compressedAt = optionalTime(r, i, 10);
  }
  return s;
}

Result<std::vector<SessionInfo>> sessions(pg::Pool& pool, const std::string& sql, std::initializer_list<pg::Arg> args,
                                          bool withCompression) {
  auto r = pool.run(sql, args);
  if (!r) return fail(r.error());
  std::vector<SessionInfo> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(readSession(*r, i, withCompression));
  return out;
}

// Takes the front of a list already filtered or sorted by its query. An empty list is a success
// without a session, and an error passes through.
Result<std::optional<SessionInfo>> first(Result<std::vector<SessionInfo>> list) {
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<SessionInfo>();
  return std::optional<SessionInfo>(std::move(list->front()));
}

}  // namespace

void PgSessionIndex::remember(const SessionInfo& s) {
  std::unique_lock lk(routingLock_);
  // Bounds the memory by emptying the whole map when a new id arrives at full capacity: with
  // 200,000 sessions held, the next new one leaves a map of 1. An id already present is replaced
  // without clearing anything.
  if (routing_.size() >= capacity_ && !routing_.contains(s.id)) routing_.clear();
  routing_.insert_or_assign(s.id, s);
}

Status PgSessionIndex::CreateSession(const std::string& id, const std::string& channelID, const std::string& title,
                                     const std::string& createdBy) {
  int64_t now = nowToTheSecond();
  SessionInfo s{.id = id, .channelID = channelID, .title = title, .createdBy = createdBy,
                .createdAt = fromNanos(now), .lastActive = fromNanos(now), .isActive = true};
  // Kept before the insert is queued, so RoutingSession can answer for the session while its row
  // is not yet in PostgreSQL.
  remember(s);
  writes_->push("creating a session", [s, now](pg::Connection& c) {
    // $5 is used for both created_at and last_active, the same second as in the copy kept for
    // routing.
    return statusOf(c.run("INSERT INTO sessions (id, channel_id, title, created_by, created_at, last_active, "
                          "is_active, message_count, is_compressed) VALUES ($1, $2, $3, $4, $5, $5, true, 0, false)",
                          {string_view(s.id), string_view(s.channelID), string_view(s.title),
                           string_view(s.createdBy), now}));
  });
  return {};
}

Result<std::optional<SessionInfo>> PgSessionIndex::GetSession(const std::string& id) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  // The column constant supplies the SELECT and FROM, and the condition is appended directly, so
  // the constant must end in white space.
  return first(sessions(*pool_, std::string(kSessionAllColumns) + "WHERE id = $1", {string_view(id)}, true));
}

Result<std::optional<SessionInfo>> PgSessionIndex::RoutingSession(const std::string& id) {
  {
    std::shared_lock lk(routingLock_);
    // The kept copy follows title changes and deletion. Activity, counts, closing and compression
    // go to the table alone, so read those with GetSession.
    if (auto it = routing_.find(id); it != routing_.end()) return std::optional<SessionInfo>(it->second);
  }
  // A session this node has not seen (opened on another node, so none of its writes is queued
  // here): read once, then kept.
  auto s = first(sessions(*pool_, std::string(kSessionAllColumns) + "WHERE id = $1", {string_view(id)}, true));
  // Only a session that was found is kept. An unknown id is queried again each time, so a session
  // opened later on another node is still found.
  if (s && *s) remember(**s);
  return s;
}

Result<std::vector<SessionInfo>> PgSessionIndex::GetChannelSessions(const std::string& channelID, int64_t limit) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  // The clauses are joined as plain text; the space at the end of kNewestFirst separates it from
  // LIMIT.
  return sessions(*pool_, std::string(kSessionAllColumns) + "WHERE channel_id = $1 " + kNewestFirst + "LIMIT $2",
                  {string_view(channelID), limit}, true);
}

Result<std::vector<SessionInfo>> PgSessionIndex::GetUserSessions(const std::string& participantID, int64_t limit) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  // The basic columns leave out compression, hence the false: reading columns 9 and 10 from these
  // rows would go past the last one.
  return sessions(*pool_, std::string(kSessionBasicColumns) + "WHERE created_by = $1 " + kNewestFirst + "LIMIT $2",
                  {string_view(participantID), limit}, false);
}

Status PgSessionIndex::UpdateSessionActivity(const std::string& id) {
  // An UPDATE on a session whose insert is still queued would match no row and yet succeed, and
  // the new time would be lost. The drain puts the row in place first.
  if (auto st = writes_->drain(); !st) return fail(st.error());
  return statusOf(pool_->run("UPDATE sessions SET last_active = $1 WHERE id = $2", {nowToTheSecond(), string_view(id)}));
}

Status PgSessionIndex::UpdateSessionTitle(const std::string& id, const std::string& title) {
  {
    std::unique_lock lk(routingLock_);
    // Changes the title only where a copy is kept; a session not in the map gets its title from
    // the table when it is next read.
    if (auto it = routing_.find(id); it != routing_.end()) it->second.title = title;
  }
  writes_->push("renaming a session", [id, title](pg::Connection& c) {
    return statusOf(c.run("UPDATE sessions SET title = $1 WHERE id = $2", {string_view(title), string_view(id)}));
  });
  return {};
}

Status PgSessionIndex::IncrementMessageCount(const std::string& id) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  // The addition is done by PostgreSQL on the current value, so increments from several nodes at
  // once are all counted.
  return statusOf(pool_->run("UPDATE sessions SET message_count = message_count + 1 WHERE id = $1", {string_view(id)}));
}

Status PgSessionIndex::CloseSession(const std::string& id) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  return statusOf(pool_->run("UPDATE sessions SET is_active = false WHERE id = $1", {string_view(id)}));
}

Result<std::optional<SessionInfo>> PgSessionIndex::GetActiveSession(const std::string& channelID) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  // If several sessions of the channel are active, the one with the latest activity is returned.
  return first(sessions(*pool_,
                        std::string(kSessionBasicColumns) +
                            "WHERE channel_id = $1 AND is_active = true ORDER BY last_active DESC NULLS LAST LIMIT 1",
                        {string_view(channelID)}, false));
}

Result<std::optional<ChannelInfo>> PgSessionIndex::GetChannelBySession(const std::string& id) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  // The inner join yields a row only if both the session and its channel exist; otherwise the
  // result is empty.
  return oneChannel(*pool_,
                    "SELECT c.id, c.name, c.created_at, c.last_active FROM channels c "
                    "INNER JOIN sessions s ON c.id = s.channel_id WHERE s.id = $1",
                    id);
}

Status PgSessionIndex::DeleteSession(const std::string& id) {
  // A creation still queued would otherwise run after the DELETE and bring the session back.
  if (auto st = writes_->drain(); !st) return fail(st.error());
  // RETURNING gives the channel id, which is needed to remove the contents, in the same statement
  // that deletes the row. No row returned means that no such session existed, which is an error
  // here.
  auto r = pool_->run("DELETE FROM sessions WHERE id = $1 RETURNING channel_id", {string_view(id)});
  if (!r) return fail(r.error());
  if (r->empty()) return fail(noRows());
  std::string channelID(r->text(0, 0));
  {
    std::unique_lock lk(routingLock_);
    routing_.erase(id);
  }
  // Runs only after the row was deleted, so a failed DELETE leaves the contents in place.
  contents_.remove(channelID, id);
  return {};
}

Status PgSessionIndex::UpdateSessionCompression(const std::string& id) {
  if (auto st = writes_->drain(); !st) return fail(st.error());
  return statusOf(pool_->run("UPDATE sessions SET is_compressed = true, compressed_at = $1 WHERE id = $2",
                             {nowAsStored(), string_view(id)}));
}

// --- the message index ---

namespace {

constexpr string_view kInsertIndex =
    "INSERT INTO messages_index (id, session_id, role, content_preview, unix_millis, from_participant, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";

// Takes the time from the caller, so that a whole batch carries one. The statement has no conflict
// clause: an id already in the index is an error, which WriteRecorded handles row by row.
Status insertIndex(pg::Connection& c, const protocol::EnvelopeMessage& msg, const std::string& preview, int64_t now) {
  std::string role = roleOfSender(msg.from);
  return statusOf(c.run(kInsertIndex, {string_view(msg.id), string_view(msg.sessionID), string_view(role),
                                       string_view(preview), msg.unixMillis, string_view(msg.from), now}));
}

}  // namespace

Status PgMessageIndex::SaveMessageIndex(const protocol::EnvelopeMessage& msg, const std::string& preview) {
  return pool_->withConnection([&](pg::Connection& c) { return insertIndex(c, msg, preview, nowToTheSecond()); });
}

Result<bool> PgMessageIndex::HasMessageIndex(const std::string& id) {
  // No drain is needed: this class writes the index rows directly and not through the queue.
  auto r = pool_->run("SELECT 1 FROM messages_index WHERE id = $1", {string_view(id)});
  if (!r) return fail(r.error());
  return !r->empty();
}

Status PgMessageIndex::WriteRecorded(const std::vector<std::vector<IndexRow>*>& batches, SessionIndex* sessions) {
  // The sessions the rows count in were opened through the queue: they are written first. A
  // recording waits for PostgreSQL as long as its contents' appends do.
  if (auto st = writes_->drain(std::chrono::minutes(2)); !st) {
    // Nothing was written, so each row gets the drain's error as its own result.
    for (std::vector<IndexRow>* batch : batches)
      for (IndexRow& row : *batch) row.result = st;
    return st;
  }
  const int64_t now = nowToTheSecond();
  // As in the SQLite index: all rows plainly in one transaction; when one is refused (an id
  // used twice), again each in a savepoint of its own, so that it loses no other.
  Status committed;
  // With rows A, B and a second B, the first pass stops at the third row and is undone. The second
  // pass stores A and B, and only the repeated row keeps its error, while the transaction as a
  // whole succeeds.
  for (bool eachAlone : {false, true}) {
    bool refused = false;
    committed = pool_->transaction([&](pg::Connection& c) -> Status {
      // Declared inside the body, so that the second pass counts from zero and adds nothing from
      // the undone first one. The map is sorted by session id, so concurrent batches update
      // session rows in the same order and do not deadlock on them.
      std::map<std::string, int64_t> counted;
      for (std::vector<IndexRow>* batch : batches) {
        for (IndexRow& row : *batch) {
          if (eachAlone)
            if (auto r = c.run("SAVEPOINT record"); !r) return fail(r.error());
          row.result = insertIndex(c, *row.envelope, *row.preview, now);
          // Leaving with an error ends the first pass; `refused` tells the loop that a row was the
          // cause, and not BEGIN or COMMIT, which a second pass would not help.
          if (!row.result && !eachAlone) {
            refused = true;
            return row.result;
          }
          if (!row.result) {
            // After a failed statement PostgreSQL refuses all others in the transaction until it
            // is rolled back to a savepoint. The row is not counted in its session.
            if (auto r = c.run("ROLLBACK TO record"); !r) return fail(r.error());
          } else if (row.countsInSession && !row.envelope->sessionID.empty()) {
            ++counted[row.envelope->sessionID];
          }
          if (eachAlone)
            if (auto r = c.run("RELEASE record"); !r) return fail(r.error());
        }
      }
      // `sessions` is only tested for null. The counts go over this transaction's connection, one
      // UPDATE per session: three counted rows of a session add 3 at once.
      if (sessions)
        for (const auto& [session, n] : counted)
          if (auto r = c.run("UPDATE sessions SET last_active = $1, message_count = message_count + $2 WHERE id = $3",
                             {now, n, string_view(session)});
              !r)
            Log("Secretary: failed to update session activity: {{e}}", "e", r.error());
      return {};
    });
    if (!refused) break;
  }
  // Rows marked as stored inside the body were not kept if the transaction failed, so their
  // results are overwritten with its error.
  if (!committed)
    for (std::vector<IndexRow>* batch : batches)
      for (IndexRow& row : *batch) row.result = committed;
  return committed;
}

namespace {
// The index holds no copies of whole messages: those are the sessions' contents.
Error noMessagesTable() { return Error("no such table: messages"); }
}  // namespace

Result<std::vector<protocol::EnvelopeMessage>> PgMessageIndex::GetSessionHistory(const std::string&,
                                                                                 const std::string&, int64_t) {
  // An error and not an empty list, so that a caller cannot take the answer for a session without
  // messages.
  return fail(noMessagesTable());
}

Result<std::vector<protocol::EnvelopeMessage>> PgMessageIndex::GetChannelHistory(const std::string&, int64_t) {
  return fail(noMessagesTable());
}

Result<std::vector<protocol::EnvelopeMessage>> PgMessageIndex::GetOfflineMessages(const std::string&,
                                                                                  const std::string&, int64_t) {
  return fail(noMessagesTable());
}

Status PgMessageIndex::SaveCompressedHistory(const std::string& channelID, const std::string& summary,
                                             int64_t recentCount, int64_t originalCount) {
  // Adds a row each time, so earlier summaries of the channel remain; the id is left to the
  // database.
  return statusOf(pool_->run(
      "INSERT INTO compressed_history (channel_id, compressed_at, summary, recent_messages_count, "
      "original_message_count) VALUES ($1, $2, $3, $4, $5)",
      {string_view(channelID), nowToTheSecond(), string_view(summary), recentCount, originalCount}));
}

Result<std::vector<CompressedHistory>> PgMessageIndex::GetCompressedHistoryList(const std::string& channelID,
                                                                               int64_t limit) {
  auto r = pool_->run(
      "SELECT id, channel_id, compressed_at, summary, recent_messages_count, original_message_count "
      "FROM compressed_history WHERE channel_id = $1 ORDER BY compressed_at DESC LIMIT $2",
      {string_view(channelID), limit});
  if (!r) return fail(r.error());
  std::vector<CompressedHistory> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back({r->integer(i, 0), std::string(r->text(i, 1)), text::rfc3339(fromNanos(r->integer(i, 2)), true),
                   std::string(r->text(i, 3)), r->integer(i, 4), r->integer(i, 5)});
  return out;
}

Result<std::optional<CompressedHistory>> PgMessageIndex::GetLatestCompressedHistory(const std::string& channelID) {
  // The list is sorted newest first, so a limit of 1 gives the latest summary.
  auto list = GetCompressedHistoryList(channelID, 1);
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<CompressedHistory>();
  return std::optional<CompressedHistory>(list->front());
}

}  // namespace halyx::storage
