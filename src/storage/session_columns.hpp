// The columns of a session row, in the order both index backends read them.
#pragma once

namespace halyx::storage {

inline constexpr const char* kSessionAllColumns =
    "SELECT id, channel_id, title, created_by, created_at, last_active, is_active, message_count, summary, "
    "is_compressed, compressed_at FROM sessions ";
inline constexpr const char* kSessionBasicColumns =
    "SELECT id, channel_id, title, created_by, created_at, last_active, is_active, message_count, summary "
    "FROM sessions ";

}  // namespace halyx::storage
