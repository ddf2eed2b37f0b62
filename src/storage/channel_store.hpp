// Database access for channels and their members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "storage/records.hpp"

namespace halyx::storage {

class ChannelStore {
 public:
  explicit ChannelStore(DB db) : db_(std::move(db)) {}

  // Inserts the channel unless its id or name is taken.
  Status CreateChannel(const std::string& id, const std::string& name);
  // Ensures the channel (named after its id), then writes or replaces the member row.
  Status AddMember(const std::string& channelID, const std::string& participantID, const std::string& username,
                   const std::string& kind);
  Status RemoveMember(const std::string& channelID, const std::string& participantID);
  Result<std::vector<MemberInfo>> GetMembers(const std::string& channelID);
  Result<bool> ChannelExists(const std::string& channelID);
  Result<std::optional<ChannelInfo>> GetChannelByID(const std::string& channelID);
  Result<std::vector<ChannelInfo>> GetUserChannels(const std::string& participantID);

 private:
  DB db_;
};

// Reads id, name, created_at, last_active from columns 0 to 3.
Result<ChannelInfo> readChannel(const sql::Row& r);

}  // namespace halyx::storage
