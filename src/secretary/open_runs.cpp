/*
 * Tracks the open runs as a list per session key, searched by sender or directory. A key is kept
 * only while its list holds a run, so size counts sessions, not runs.
 */
#include "secretary/open_runs.hpp"

#include <algorithm>

namespace halyx::secretary {

OpenRun* OpenRuns::find(const std::string& key, const std::string& sender) {
  auto it = bySession_.find(key);
  if (it == bySession_.end()) return nullptr;
  auto run = std::find_if(it->second.begin(), it->second.end(), [&](const OpenRun& r) { return r.sender == sender; });
  // The pointer goes into the session's vector: a later start or end there can invalidate it.
  return run == it->second.end() ? nullptr : &*run;
}

bool OpenRuns::uses(const std::string& key, const std::string& dir) const {
  auto it = bySession_.find(key);
  return it != bySession_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [&](const OpenRun& r) { return r.dir == dir; });
}

// A copy, so a caller can end runs while looping over the names.
std::vector<std::string> OpenRuns::senders(const std::string& key) const {
  std::vector<std::string> out;
  if (auto it = bySession_.find(key); it != bySession_.end())
    for (const auto& r : it->second) out.push_back(r.sender);
  return out;
}

// Adds without looking for a run the sender already has; find would go on returning the older one.
OpenRun& OpenRuns::start(const std::string& key, const std::string& sender, const std::string& dir) {
  auto& runs = bySession_[key];
  runs.push_back({.sender = sender, .dir = dir});
  return runs.back();
}

void OpenRuns::end(const std::string& key, const std::string& sender) {
  auto it = bySession_.find(key);
  if (it == bySession_.end()) return;
  std::erase_if(it->second, [&](const OpenRun& r) { return r.sender == sender; });
  if (it->second.empty()) bySession_.erase(it);
}

}  // namespace halyx::secretary
