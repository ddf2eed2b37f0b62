// How large each session file is, or is about to be, so that the hub can refuse a message that
// would take a file past its bound without touching the disk on an I/O thread. The recorder
// tells the size of each file it writes; the hub reserves room for each message on its way and
// gives it back once the message is written (or will never be); a session not seen since the
// start is looked up once, off the I/O threads. Thread-safe; the table is bounded (sessions with
// nothing on its way are forgotten first, and looked up again when next used).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halyx::secretary {

// What one message adds to a session file beside its text: role, time, layout.
inline constexpr int64_t kRecordOverheadBytes = 160;
// The bytes a text takes in a session file once escaped (quotes, backslashes, control
// characters, and the "<", ">", "&", U+2028, U+2029 written as \uXXXX).
int64_t escapedBytes(std::string_view text);

class SessionSizes {
 public:
  explicit SessionSizes(int64_t limitBytes, size_t maxSessions = 1u << 16);

  int64_t limit() const { return limit_; }
  // Reserves room for `bytes` more in the session's file; false (nothing reserved) when the file
  // would pass the limit. `lookUp` is set when the file's size is not known yet and nobody is
  // looking it up: the caller has it looked up (looked).
  bool reserve(const std::string& channel, const std::string& session, int64_t bytes, bool* lookUp);
  // Gives back a reservation: the message is in the file (written has told its size) or will
  // never be. With `stays`, the bytes count as written (another process writes the file).
  void release(const std::string& channel, const std::string& session, int64_t bytes, bool stays = false);
  // The file's size after a write.
  void written(const std::string& channel, const std::string& session, int64_t fileBytes);
  // The file's size as looked up; a size written meanwhile is newer and stays.
  void looked(const std::string& channel, const std::string& session, int64_t fileBytes);

 private:
  struct Entry {
    int64_t file = -1;  // -1: not known
    int64_t reserved = 0;
    bool looking = false;
  };
  struct Shard {
    std::mutex m;
    std::unordered_map<std::string, Entry> entries;
  };
  static constexpr size_t kShards = 16;
  Shard& shardOf(const std::string& key);
  // Forgets sessions with nothing reserved until the shard is within its share.
  void trim(Shard& s);

  const int64_t limit_;
  const size_t perShard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace halyx::secretary
