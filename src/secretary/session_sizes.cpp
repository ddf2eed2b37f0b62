/*
 * Keeps a running byte count per session, split over shards that each have their own mutex, so
 * callers contend only when their keys hash to the same shard. A reservation is admitted against
 * the known file size plus what is already reserved. Later calls settle it by lowering the
 * reserved part and recording the real size. The looking flag ties a pending lookup to its entry,
 * and trimming spares entries that are reserved or being looked up.
 */
#include "secretary/session_sizes.hpp"

#include <algorithm>
#include <functional>

namespace halyx::secretary {
namespace {

std::string keyOf(const std::string& channel, const std::string& session) { return channel + "/" + session; }

}  // namespace

int64_t escapedBytes(std::string_view text) {
  int64_t n = 0;
  // For example, a<b counts 1 + 6 + 1 = 8. U+2028 and U+2029 are three bytes in UTF-8 (E2 80 A8 or
  // A9) but count once as 6, hence the extra skip of two.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '"' || ch == '\\') n += 2;
    else if (ch == '<' || ch == '>' || ch == '&' || ch < 0x20) n += 6;
    else if (ch == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      n += 6;
      i += 2;
    } else {
      ++n;
    }
  }
  return n;
}

SessionSizes::SessionSizes(int64_t limitBytes, size_t maxSessions)
    : limit_(limitBytes), perShard_(std::max<size_t>(1, maxSessions / kShards)) {}

SessionSizes::Shard& SessionSizes::shardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

bool SessionSizes::reserve(const std::string& channel, const std::string& session, int64_t bytes, bool* lookUp) {
  std::string key = keyOf(channel, session);
  Shard& s = shardOf(key);
  std::lock_guard lk(s.m);
  auto [it, added] = s.entries.try_emplace(key);
  Entry& e = it->second;
  // An unknown size (-1) counts as 0 here. Landing exactly on the limit is allowed: with limit
  // 1000, file 700 and reserved 200, 100 more passes and 101 is refused.
  if (std::max<int64_t>(0, e.file) + e.reserved + bytes > limit_) return false;
  e.reserved += bytes;
  if (e.file < 0 && !e.looking) {
    e.looking = true;
    *lookUp = true;
  }
  if (added) trim(s);
  return true;
}

void SessionSizes::release(const std::string& channel, const std::string& session, int64_t bytes, bool stays) {
  std::string key = keyOf(channel, session);
  Shard& s = shardOf(key);
  std::lock_guard lk(s.m);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return;
  Entry& e = it->second;
  e.reserved = std::max<int64_t>(0, e.reserved - bytes);
  // The floor at 0 keeps the -1 marker out of the sum.
  if (stays) e.file = std::max<int64_t>(0, e.file) + bytes;
}

void SessionSizes::written(const std::string& channel, const std::string& session, int64_t fileBytes) {
  std::string key = keyOf(channel, session);
  Shard& s = shardOf(key);
  std::lock_guard lk(s.m);
  auto [it, added] = s.entries.try_emplace(key);
  it->second.file = fileBytes;
  it->second.looking = false;
  if (added) trim(s);
}

void SessionSizes::looked(const std::string& channel, const std::string& session, int64_t fileBytes) {
  std::string key = keyOf(channel, session);
  Shard& s = shardOf(key);
  std::lock_guard lk(s.m);
  auto it = s.entries.find(key);
  // written clears looking, so a lookup that finishes after it is dropped here.
  if (it == s.entries.end() || !it->second.looking) return;
  it->second.file = fileBytes;
  it->second.looking = false;
}

// The caller holds the shard's lock. The shard can stay over its share when the remaining entries
// are all in use.
void SessionSizes::trim(Shard& s) {
  for (auto it = s.entries.begin(); s.entries.size() > perShard_ && it != s.entries.end();)
    it = it->second.reserved == 0 && !it->second.looking ? s.entries.erase(it) : std::next(it);
}

}  // namespace halyx::secretary
