// The replies being streamed into the sessions one recording thread records. A reply is a run:
// the pieces one sender streams into one session from its first piece to its ending; an ending
// joins only the pieces of its own run. The first run of a session keeps its pieces in the
// session's parts directory; a run begun while another is open there keeps them in a directory
// of its own (FileStore::runDirPath).
//
// Not thread-safe: it belongs to one recording thread, like the sessions it records.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace halyx::secretary {

struct OpenRun {
  std::string sender;
  std::string dir;     // where its pieces are kept
  int64_t pieces = 0;  // pieces added so far
  int64_t bytes = 0;   // their text
  bool full = false;   // recorded as stopped at the reply bound; its further pieces are refused
};

class OpenRuns {
 public:
  // The session's key: channel and session id.
  static std::string keyOf(const std::string& channel, const std::string& session) { return channel + "/" + session; }

  OpenRun* find(const std::string& key, const std::string& sender);
  // Whether an open run of the session keeps its pieces in `dir`.
  bool uses(const std::string& key, const std::string& dir) const;
  // The senders with an open run in the session.
  std::vector<std::string> senders(const std::string& key) const;
  OpenRun& start(const std::string& key, const std::string& sender, const std::string& dir);
  void end(const std::string& key, const std::string& sender);
  size_t size() const { return bySession_.size(); }

 private:
  std::unordered_map<std::string, std::vector<OpenRun>> bySession_;
};

}  // namespace halyx::secretary
