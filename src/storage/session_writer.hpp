// Appends to session files in groups, for one recording thread. Messages are gathered per
// session; at commit each touched file gets its new messages written in place, at the end of its
// message list (the small rest of the file written after them again), so an append costs the new
// messages whatever the file's size. The appends of a commit are first recorded in the thread's
// journal, one write and one flush for all of them; the files are flushed at the journal's
// checkpoints (see AppendJournal). Where each recently written file's list ends is remembered
// (by the file's stamp), and the file kept open, so most appends open and read nothing; a file this layout does not show the end
// of is read whole and replaced as before.
//
// A killed process leaves each file either as it was, perhaps followed by bytes that readers
// ignore, or with its append whole: the part of an append past the page of the file's old end is
// written first, then the rest, within that page, in one write.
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
#include "storage/append_journal.hpp"
#include "storage/file_store.hpp"
#include "storage/fs_util.hpp"
#include "storage/session_tail.hpp"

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
  explicit SessionWriter(FileStore& files, size_t knownFiles = 1024);
  ~SessionWriter();
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // Queues the message for the end of the session's file and returns the file's path, the key
  // of the session's outcome at commit. Nothing is written yet; an invalid name fails now.
  Result<std::string> append(const std::string& channelID, const std::string& sessionID, llm::Message msg,
                             Repeat repeat = Repeat::No);
  bool hasPending() const { return !pending_.empty(); }
  // Writes every session file appended to since the last commit, once each, all of them under
  // their locks from reading to writing and journaled together, and returns each one's outcome
  // by path.
  std::unordered_map<std::string, SessionWriteOutcome> commit();
  // The journal flush the last commit's records went out in; none when it journaled nothing.
  const std::optional<AppendJournal::Flush>& lastFlush() const { return lastFlush_; }

 private:
  struct Appended {
    llm::Message message;
    Repeat repeat = Repeat::No;
  };
  struct Pending {
    std::string channelID, sessionID, path;
    std::vector<Appended> messages;
  };
  // How far back from a file's end a message delivered again is looked for: messages, and bytes.
  static constexpr size_t kRepeatWindow = 256;
  static constexpr size_t kRepeatBytes = 32 << 20;
  // Bytes of a file kept before its list's end, for the journal to know the file by.
  static constexpr size_t kAnchorBytes = 32;
  // Where a file's list ends, as this writer left it, and the file kept open.
  struct Known {
    MessagesEnd end;
    std::string anchor;
    FileStamp stamp;
    int fd = -1;
    std::list<std::string>::iterator lru;
  };
  // One file's write in a commit.
  struct Planned {
    Pending* pending;
    int fd = -1;
    bool kept = false;  // the fd is the one remembered for the file: not closed after the write
    bool create = false;
    int64_t oldSize = 0;
    MessagesEnd end;     // before
    std::string anchor;  // before
    std::string bytes;   // written at end.offset (a created file: the whole of it)
    int64_t newOffset = 0;
  };
  // Opens the file and finds where its list ends; false when the file is written some other way
  // (its outcome is then set).
  bool plan(Pending& p, Planned& out, SessionWriteOutcome& outcome);
  // Leaves out the messages found among the file's last ones and encodes the rest.
  bool planMessages(Pending& p, Planned& w, SessionWriteOutcome& outcome);
  void apply(Planned& w, SessionWriteOutcome& outcome);
  // A file whose list's end is not found is read whole and replaced, as any other change.
  void replaceWhole(Pending& p, SessionWriteOutcome& outcome);
  void remember(const std::string& path, MessagesEnd end, std::string anchor, const FileStamp& stamp, int fd);
  void forget(const std::string& path);

  FileStore& files_;
  AppendJournal& journal_;
  size_t knownFiles_;
  std::vector<Pending> pending_;
  std::unordered_map<std::string, size_t> pendingByPath_;
  std::unordered_map<std::string, Known> known_;
  std::list<std::string> lru_;  // most recently written first
  std::optional<AppendJournal::Flush> lastFlush_;
};

}  // namespace halyx::storage
