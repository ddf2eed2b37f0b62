// Database access for channels and their members.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/db.hpp"
#include "storage/index.hpp"
#include "storage/records.hpp"

namespace halyx::storage {

// Member lists are kept in memory once read (every moderated chat message asks for them) and
// dropped when this store changes them; it must be the only writer of member rows.
class ChannelStore final : public ChannelIndex {
 public:
  explicit ChannelStore(DB db) : db_(std::move(db)) {}

  // Inserts the channel unless its id or name is taken.
  Status CreateChannel(const std::string& id, const std::string& name) override;
  // Ensures the channel (named after its id), then writes or replaces the member row.
  Status AddMember(const std::string& channelID, const std::string& participantID, const std::string& username,
                   const std::string& kind) override;
  Status AddMembers(const std::vector<NewMember>& members) override;
  Status RemoveMember(const std::string& channelID, const std::string& participantID) override;
  Result<std::vector<MemberInfo>> GetMembers(const std::string& channelID) override;
  // The same list shared, not copied: it never changes once made (a change makes a new one).
  Result<std::shared_ptr<const std::vector<MemberInfo>>> SharedMembers(const std::string& channelID) override;
  Result<bool> ChannelExists(const std::string& channelID) override;
  Result<std::optional<ChannelInfo>> GetChannelByID(const std::string& channelID) override;
  Result<std::vector<ChannelInfo>> GetUserChannels(const std::string& participantID) override;

 private:
  void forgetMembers(const std::string& channelID);

  DB db_;
  std::shared_mutex cacheLock_;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<MemberInfo>>> members_;
  // Bumped by every change of a channel's members: a list read before a change is not kept.
  std::unordered_map<std::string, uint64_t> changes_;
};

// Runs a query whose one row (if any) is a channel's id, name, created_at and last_active.
Result<std::optional<ChannelInfo>> queryChannel(sql::Database& db, std::string_view sql, const std::string& arg);

}  // namespace halyx::storage
