// Session files (one JSON document per session, replaced atomically under a per-session lock)
// and the fragment files of streamed replies, all below <base>/messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "foundation/llm/message.hpp"
#include "storage/append_journal.hpp"
#include "storage/piece_mirror.hpp"
#include "storage/session_file.hpp"

namespace halyx::storage {

struct MessagesView {
  std::vector<llm::Message> messages;
  bool compressed = false;
};

// The summary (if any) followed by every message that is not a summary.
MessagesView llmReadyView(SessionFile doc);
// Every message that is not a summary.
MessagesView userVisibleView(SessionFile doc);

struct FragmentCheck {
  bool complete = false;
  int64_t count = 0;
};

// A reply's pieces by index.
using Fragments = std::map<int64_t, std::string>;
// Complete when there are `expected` pieces (expected > 0), else when 0..max have no gap.
FragmentCheck checkFragments(const Fragments& fragments, int64_t expected);
// The text of the pieces of index 0 and up, in order; gaps are skipped.
std::string joinFragments(const Fragments& fragments);

// The directory name of a second concurrent reply of `senderID` in a session: ".run", padding,
// ".", the sender, ".", the session id; always longer than any session id, so never one's parts
// directory. Empty when sender ids of this form cannot hold it (a '.' in the sender, say).
std::string runDirName(std::string_view sessionID, std::string_view senderID);
// The session id of a name made by runDirName; nullopt for any other name.
std::optional<std::string> sessionOfRunDir(std::string_view name);
// Names in a channel's parts directory that a crash during a removal left behind.
inline constexpr std::string_view kRemovedPrefix = ".removed.";

// Held for one operation on a session file: this process's lock of the file and, when other
// processes write the same files, a lock of it that they respect too. Released on destruction.
class SessionFileLock {
 public:
  SessionFileLock(std::unique_lock<std::mutex> local, int sharedFd) : local_(std::move(local)), sharedFd_(sharedFd) {}
  SessionFileLock(SessionFileLock&& o) noexcept : local_(std::move(o.local_)), sharedFd_(std::exchange(o.sharedFd_, -1)) {}
  SessionFileLock& operator=(SessionFileLock&&) = delete;
  ~SessionFileLock();

 private:
  std::unique_lock<std::mutex> local_;
  int sharedFd_;  // holds the other processes' lock while open; -1 when there is none
};

class FileStore {
 public:
  explicit FileStore(std::string basePath);
  // Other processes (the nodes of a cluster) write the same session files: each file's lock is
  // also taken as a lock on <base>/.session-locks that they respect.
  void shareWithOtherProcesses() { shared_ = true; }
  // Where the journals of in-place appends are kept: <base>/journal, or <base>/journal-<node>
  // for a node of a cluster (each node redoes only its own). Set before any is made.
  // A node's flushes are spaced as a single server's are: the files are written, under the locks
  // the other nodes' readers take too, right after the flush and before any record of it counts
  // as recorded, so a reader on any node sees every recorded message. The later acknowledgement
  // to the record stream leaves more to be delivered again after a kill, which the repeat checks
  // record once.
  void journalAs(const std::string& node) { journalDir_ = basePath_ + "/journal-" + node; }
  // Redoes what the journals of an earlier process hold (see AppendJournal); before anything is
  // recorded. Returns how many files were written again.
  size_t recoverJournals();
  // The journal of the recording threads (made at first use); it lives as long as the store.
  AppendJournal& journal();
  // Before a session file is replaced or removed other than by appending, under its lock: the
  // journals' records of it are never redone.
  void retireFromJournals(const std::string& path);

  // <base>/messages, cleaned.
  const std::string& messagesDir() const { return messagesDir_; }
  // <base>/messages/<channel>/<session>.json, cleaned; an error when it leaves <base>/messages.
  Result<std::string> sessionFilePath(std::string_view channelID, std::string_view sessionID) const;
  // <base>/messages/<channel>/parts/<session>, cleaned and checked the same way.
  Result<std::string> partsDirPath(std::string_view channelID, std::string_view sessionID) const;
  // Where a second reply streamed into a session at the same time as another keeps its pieces:
  // <base>/messages/<channel>/parts/<run name> (see runDirName).
  Result<std::string> runDirPath(std::string_view channelID, std::string_view sessionID, std::string_view senderID) const;
  // The lock of one session file (by its cleaned path), held for one operation.
  SessionFileLock lockPath(const std::string& path);

  Status SaveSessionFile(const std::string& channelID, const std::string& sessionID, const SessionFile& doc);
  Result<SessionFile> LoadSessionFile(const std::string& channelID, const std::string& sessionID);
  Status AppendMessageToSession(const std::string& channelID, const std::string& sessionID, llm::Message msg);
  Status CompressSessionMessages(const std::string& channelID, const std::string& sessionID, const std::string& summary,
                                 int64_t originalCount, const std::vector<llm::Message>& recent);
  // The summary (if any) followed by every message that is not a summary.
  Result<MessagesView> GetLLMReadyMessages(const std::string& channelID, const std::string& sessionID);
  // Every message that is not a summary.
  Result<MessagesView> GetUserVisibleMessages(const std::string& channelID, const std::string& sessionID);
  // Removes the session file under its lock; a missing file is no error.
  Status DeleteSessionFile(const std::string& channelID, const std::string& sessionID);
  bool SessionFileExists(const std::string& channelID, const std::string& sessionID);
  // Loads the document (a new one when there is no file), lets `edit` change it and saves it,
  // all under the session's lock, so no other change comes in between. When the file was
  // missing, `missing` receives the error of reading it.
  Status UpdateSessionFile(const std::string& channelID, const std::string& sessionID,
                           const std::function<Status(SessionFile&)>& edit, std::optional<Error>* missing = nullptr);

  Status SaveStreamingFragment(const std::string& channelID, const std::string& sessionID, int64_t index,
                               std::string_view text, int64_t unixMillis);
  Result<Fragments> ListStreamingFragments(const std::string& channelID,
                                                                const std::string& sessionID);
  // Complete when there are `expected` fragments (expected > 0), else when 0..max have no gap.
  Result<FragmentCheck> CheckAllFragmentsReceived(const std::string& channelID, const std::string& sessionID,
                                                  int64_t expected);
  Result<std::string> AssembleFragments(const std::string& channelID, const std::string& sessionID);
  Status DeleteStreamingFragments(const std::string& channelID, const std::string& sessionID);
  // The same three for the pieces kept in one directory (a session's or a run's); `sessionID`
  // names the session in log lines.
  Status saveFragmentIn(const std::string& dir, int64_t index, std::string_view text);
  // Copies every piece saved to `mirror` as well (and forgets those removed there), so that
  // another node can restore them; not owned. Set before recording starts.
  void mirrorPiecesTo(PieceMirror* mirror) { mirror_ = mirror; }
  // Writes the mirrored pieces of the sessions `wanted` (channel, session) into fragment files
  // where this node has none of them: before a takeover's leftover replies are looked for.
  // Returns the pieces written; nothing without a mirror.
  size_t restoreMirroredPieces(const std::function<bool(const std::string&, const std::string&)>& wanted);
  Result<Fragments> listFragmentsIn(const std::string& dir);
  Status deleteFragmentsIn(const std::string& dir, const std::string& sessionID);

 private:
  Status writeFragment(const std::string& dir, int64_t index, std::string_view text);
  // The channel and directory name of a parts directory below messagesDir(); nullopt for others.
  std::optional<std::pair<std::string, std::string>> piecesKey(const std::string& dir) const;

  PieceMirror* mirror_ = nullptr;
  friend class SessionWriter;  // reads and locks session files as this store does
  Result<std::string> pathInside(std::string_view relative) const;
  Result<SessionFile> readDocument(const std::string& path, bool* missing);
  // The document to change, read from `path` under its lock: a new one when there is no file
  // (`missing` set, and `missingError` given the error of reading it), an error when it is damaged.
  Result<SessionFile> documentToChange(const std::string& path, const std::string& channelID,
                                       const std::string& sessionID, std::string_view unmarshalFailure, bool* missing,
                                       std::optional<Error>* missingError);
  // Under the session's lock: load the document (a new one when there is no file), edit, save.
  Status change(const std::string& channelID, const std::string& sessionID, std::string_view unmarshalFailure,
                const std::function<Status(SessionFile&)>& edit, std::optional<Error>* missingError = nullptr);
  // Replaces the file atomically: the text goes to "<path>.tmp", is flushed, then renamed. A file
  // that did not exist before (`created`) also has its directory entry flushed.
  Status writeDocument(const std::string& path, const SessionFile& doc, bool created);

  std::string basePath_;
  std::string messagesDir_;  // cleaned <base>/messages
  bool shared_ = false;
  std::string journalDir_;
  std::mutex journalsMutex_;
  std::unique_ptr<AppendJournal> journal_;
  std::mutex locksMutex_;
  // One mutex per session file ever used; entries are never removed (a few dozen bytes each).
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace halyx::storage
