// Appends to session files in groups, for one recording thread. Messages are gathered per
// session and each touched file is written once per commit, all of them made durable together.
// The parsed documents of recently written sessions stay in memory (up to a byte budget), so an
// append does not re-read and re-parse the whole file; the file stays the source of truth: a
// document is used only while the file is still the version last written here, and read again
// when anything else (a compression, a deleted session) has changed it.
//
// Not thread-safe: one writer belongs to one thread. Files are changed under the file store's
// per-session locks, so other writers of the same files stay safe.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "foundation/llm/message.hpp"
#include "storage/file_store.hpp"
#include "storage/fs_util.hpp"
#include "storage/session_file.hpp"

namespace halyx::storage {

// How one session's file fared in a commit.
struct SessionWriteOutcome {
  Status status;
  // The error of reading a file that was not there (a new one was created), when so.
  std::optional<Error> missing;
  int64_t bytes = -1;  // the file's size once written
};

// How a message delivered again, which may have been written before, is told from a new one
// among the file's last messages.
enum class Repeat {
  No,    // a new message: always appended
  Same,  // left out if one of them equals it
  // A joined reply: left out if one of them, of its role and time, ends with its text (the
  // pieces delivered again are the last ones: those acknowledged before are not).
  Ending,
  // A reply left over by a crash: left out if one of its role, whatever its time, ends with its
  // text (a stop recorded before the crash) or begins with it (the reply was joined and written,
  // and the crash came before its pieces, only the first of which were on disk, were removed).
  EndingAnyTime,
};

class SessionWriter {
 public:
  explicit SessionWriter(FileStore& files, size_t cacheBytes = 8u << 20);

  // Queues the message for the end of the session's file and returns the file's path, the key
  // of the session's outcome at commit. Nothing is written yet; an invalid name fails now.
  Result<std::string> append(const std::string& channelID, const std::string& sessionID, llm::Message msg,
                             Repeat repeat = Repeat::No);
  bool hasPending() const { return !pending_.empty(); }
  // Writes every session file appended to since the last commit, once each (a few at a time, all
  // of a group made durable before any is renamed), and returns each one's outcome by path.
  std::unordered_map<std::string, SessionWriteOutcome> commit();

 private:
  struct Appended {
    llm::Message message;
    Repeat repeat = Repeat::No;
  };
  struct Pending {
    std::string channelID, sessionID, path;
    std::vector<Appended> messages;
  };
  // How far back from a file's end a message delivered again is looked for.
  static constexpr size_t kRepeatWindow = 256;
  struct Cached {
    SessionFile doc;
    FileStamp stamp;
    std::list<std::string>::iterator lru;
  };
  static constexpr size_t kFilesPerGroup = 16;
  void writeGroup(std::vector<Pending>::iterator begin, std::vector<Pending>::iterator end,
                  std::unordered_map<std::string, SessionWriteOutcome>& outcomes);
  // The session's document as the file holds it now: the cached one when the file is still the
  // version written here, else read (a new one when missing).
  Result<SessionFile> current(const Pending& p, bool* created, std::optional<Error>* missing);
  void remember(const std::string& path, SessionFile doc, const FileStamp& stamp);
  void forget(const std::string& path);

  FileStore& files_;
  size_t cacheBytes_;
  size_t cachedBytes_ = 0;
  std::vector<Pending> pending_;
  std::unordered_map<std::string, size_t> pendingByPath_;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;  // most recently written first
};

}  // namespace halyx::storage
