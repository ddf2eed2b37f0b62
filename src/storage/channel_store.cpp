/*
 * Reads and writes channel and member rows through SQL, and answers member-list requests from an
 * in-memory cache. A first read of a channel's members queries the database and keeps the list as
 * a shared pointer; later reads hand out the same pointer until a member change drops it. Each
 * member change writes to the database first and then drops the cached list and bumps the
 * channel's counter, and a reader compares that counter before and after its query to decide
 * whether its list may be kept. Channel rows themselves are not cached.
 */
#include "storage/channel_store.hpp"

#include "platform/db_time.hpp"
#include "storage/row_reader.hpp"

namespace halyx::storage {

namespace {

// OR IGNORE turns a conflict into success, so a caller learns nothing about whether a row was
// inserted.
constexpr std::string_view kInsertChannel = "INSERT OR IGNORE INTO channels (id, name) VALUES (?, ?)";
constexpr std::string_view kInsertMember =
    "INSERT OR REPLACE INTO channel_members (channel_id, participant_id, username, kind, joined_at) "
    "VALUES (?, ?, ?, ?, ?)";

// Reads id, name, created_at, last_active from columns 0 to 3.
Result<ChannelInfo> readChannel(const sql::Row& r) {
  // The first column that fails to read ends the row with its error, so a half-filled channel is
  // not returned.
  ChannelInfo c;
  auto id = r.text(0, "id");
  if (!id) return fail(id.error());
  auto name = r.text(1, "name");
  if (!name) return fail(name.error());
  auto created = timeColumn(r, 2, "created_at");
  if (!created) return fail(created.error());
  auto last = optionalTimeColumn(r, 3, "last_active");
  if (!last) return fail(last.error());
  return ChannelInfo{*id, *name, *created, *last};
}

}  // namespace

// No row is a success holding an empty optional, which callers must tell apart from a failed
// query. Were there several rows, the last would win.
Result<std::optional<ChannelInfo>> queryChannel(sql::Database& db, std::string_view sql, const std::string& arg) {
  std::optional<ChannelInfo> found;
  auto st = db.query(sql, {arg}, [&](const sql::Row& r) -> Status {
    auto c = readChannel(r);
    if (!c) return fail(c.error());
    found = *c;
    return {};
  });
  if (!st) return fail(st.error());
  return found;
}

Status ChannelStore::CreateChannel(const std::string& id, const std::string& name) {
  return db_->exec(kInsertChannel, {id, name});
}

Status ChannelStore::AddMember(const std::string& channelID, const std::string& participantID,
                               const std::string& username, const std::string& kind) {
  // The channel row goes in before the member row that refers to it. The two are separate
  // statements here, so a failed member insert leaves the channel in place.
  if (auto st = CreateChannel(channelID, channelID); !st) return st;
  std::string joined = dbtime::storeForm(std::chrono::system_clock::now());
  auto st = db_->exec(kInsertMember, {channelID, participantID, username, kind, joined});
  forgetMembers(channelID);  // after the write: a list read before it is then never kept
  return st;
}

Status ChannelStore::AddMembers(const std::vector<NewMember>& members) {
  if (members.empty()) return {};
  // Taken once, so that everyone added by the same call has the same joined_at.
  std::string joined = dbtime::storeForm(std::chrono::system_clock::now());
  auto st = db_->transaction([&](sql::Connection& c) -> Status {
    for (const auto& m : members) {
      if (auto st = c.run(kInsertChannel, {m.channelID, m.channelID}, nullptr); !st) return st;
      if (auto st = c.run(kInsertMember, {m.channelID, m.participantID, m.username, m.kind, joined}, nullptr); !st)
        return st;
    }
    return {};
  });
  // Done after the transaction returns and whatever its status. A channel listed for several
  // members has its counter bumped several times, which is harmless: readers only compare it for
  // equality.
  for (const auto& m : members) forgetMembers(m.channelID);
  return st;
}

// The erase and the bump happen under one exclusive lock, so a reader sees both or neither. The
// erase alone would not stop a query already running from storing its older list afterwards.
void ChannelStore::forgetMembers(const std::string& channelID) {
  std::unique_lock lk(cacheLock_);
  members_.erase(channelID);
  ++changes_[channelID];
}

Status ChannelStore::RemoveMember(const std::string& channelID, const std::string& participantID) {
  auto st = db_->exec("DELETE FROM channel_members WHERE channel_id = ? AND participant_id = ?", {channelID, participantID});
  forgetMembers(channelID);
  return st;
}

Result<std::vector<MemberInfo>> ChannelStore::GetMembers(const std::string& channelID) {
  auto shared = SharedMembers(channelID);
  if (!shared) return fail(shared.error());
  return **shared;
}

// The query runs without the lock, so a slow read does not hold up other channels. Example: a
// reader notes counter 3 and queries; a removal then commits and makes it 4; the reader still
// returns its list but does not keep it, and the next call queries again. An empty result is kept
// like any other.
Result<std::shared_ptr<const std::vector<MemberInfo>>> ChannelStore::SharedMembers(const std::string& channelID) {
  uint64_t changesBefore = 0;
  {
    std::shared_lock lk(cacheLock_);
    if (auto it = members_.find(channelID); it != members_.end()) return it->second;
    if (auto it = changes_.find(channelID); it != changes_.end()) changesBefore = it->second;
  }
  auto members = std::make_shared<std::vector<MemberInfo>>();
  auto st = db_->query("SELECT participant_id, username, kind, joined_at FROM channel_members WHERE channel_id = ?",
                       {channelID}, [&](const sql::Row& r) -> Status {
                         auto id = r.text(0, "participant_id");
                         auto name = r.text(1, "username");
                         auto kind = r.text(2, "kind");
                         if (!id || !name || !kind) return fail(!id ? id.error() : !name ? name.error() : kind.error());
                         auto joined = timeColumn(r, 3, "joined_at");
                         if (!joined) return fail(joined.error());
                         members->push_back({*id, *name, *kind, *joined});
                         return {};
                       });
  if (!st) return fail(st.error());
  std::unique_lock lk(cacheLock_);
  // A channel without a counter counts as 0, matching the initial value of changesBefore.
  if (auto it = changes_.find(channelID); (it == changes_.end() ? 0 : it->second) == changesBefore)
    members_.insert_or_assign(channelID, members);
  return std::shared_ptr<const std::vector<MemberInfo>>(std::move(members));
}

Result<bool> ChannelStore::ChannelExists(const std::string& channelID) {
  int64_t count = 0;
  auto st = db_->query("SELECT COUNT(*) FROM channels WHERE id = ?", {channelID}, [&](const sql::Row& r) -> Status {
    count = r.integer(0);
    return {};
  });
  if (!st) return fail(st.error());
  return count > 0;
}

Result<std::optional<ChannelInfo>> ChannelStore::GetChannelByID(const std::string& channelID) {
  return queryChannel(*db_, "SELECT id, name, created_at, last_active FROM channels WHERE id = ?", channelID);
}

// SQLite sorts NULL lowest, so in descending order channels without a last_active come last,
// newest created first among themselves.
Result<std::vector<ChannelInfo>> ChannelStore::GetUserChannels(const std::string& participantID) {
  std::vector<ChannelInfo> channels;
  auto st = db_->query(
      "SELECT c.id, c.name, c.created_at, c.last_active FROM channels c "
      "INNER JOIN channel_members m ON c.id = m.channel_id WHERE m.participant_id = ? "
      "ORDER BY c.last_active DESC, c.created_at DESC",
      {participantID}, [&](const sql::Row& r) -> Status {
        auto c = readChannel(r);
        if (!c) return fail(c.error());
        channels.push_back(*c);
        return {};
      });
  if (!st) return fail(st.error());
  return channels;
}

}  // namespace halyx::storage
