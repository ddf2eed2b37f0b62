/*
 * Keeps each session as one document file under the messages directory and carries out
 * whole-document reads, edits, replacements and deletions. An operation turns the channel and
 * session names into a checked path, takes that file's lock, and holds it through reading, editing
 * and writing, so that no update is lost between two callers. Before a document is replaced or
 * deleted here, its append records in the journal are retired, so a later recovery does not apply
 * them to another version. The locks are per path, within the process and, when shared_ is set,
 * across processes too.
 */
#include "storage/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/stable_hash.hpp"
#include "core/format.hpp"
#include "foundation/logger/log.hpp"
#include "core/path_clean.hpp"
#include "core/safe_name.hpp"
#include "platform/wait_hook.hpp"
#include "platform/fd_io.hpp"
#include "storage/fs_util.hpp"

namespace fs = std::filesystem;

namespace halyx::storage {

// The directories are built from the member because the parameter has been moved from, so
// basePath_ must be declared ahead of them in the class.
FileStore::FileStore(std::string basePath)
    : basePath_(std::move(basePath)), messagesDir_(cleanPath(basePath_ + "/messages")), journalDir_(basePath_ + "/journal") {}

// Must run before the first append is recorded: it reads and then unlinks every regular file in
// the directory, which would include a journal in use. The storage:: qualifier picks the free
// function; without it this method would be found instead.
size_t FileStore::recoverJournals() { return storage::recoverJournals(journalDir_); }

AppendJournal& FileStore::journal() {
  std::lock_guard lk(journalsMutex_);
  if (!journal_) journal_ = std::make_unique<AppendJournal>(journalDir_ + "/appends");
  return *journal_;
}

// Only the pointer is fetched under journalsMutex_, since retiring may wait for the disk and would
// otherwise block everyone asking for the journal. With no journal made yet, there are no records
// to end.
void FileStore::retireFromJournals(const std::string& path) {
  AppendJournal* j;
  {
    std::lock_guard lk(journalsMutex_);
    j = journal_.get();
  }
  if (j) j->retire(path);
}

// The slash in the compared prefix matters: with a messages directory of data/messages, a path
// such as data/messages2/a.json would pass without it. The directory itself is refused too.
Result<std::string> FileStore::pathInside(std::string_view relative) const {
  std::string path = cleanPath(messagesDir_ + "/" + std::string(relative));
  if (!path.starts_with(messagesDir_ + "/")) return fail("invalid path: " + path + " is outside " + messagesDir_);
  return path;
}

namespace {

// A second guard behind the router's: each name must be one path component of its own.
Status checkNames(std::string_view channelID, std::string_view sessionID) {
  if (channelID.empty() || !isSafePathComponent(channelID))
    return fail(sprintf("invalid channel name %q", std::string(channelID)));
  // Unlike the channel, the session is not checked for being empty here; partsDirPath adds that
  // check itself.
  if (!isSafePathComponent(sessionID)) return fail(sprintf("invalid session id %q", std::string(sessionID)));
  return {};
}

}  // namespace

// Channel "general" and session "s1" give general/s1.json below the messages directory.
Result<std::string> FileStore::sessionFilePath(std::string_view channelID, std::string_view sessionID) const {
  if (auto st = checkNames(channelID, sessionID); !st) return fail(st.error());
  return pathInside(std::string(channelID) + "/" + std::string(sessionID) + ".json");
}

Result<std::string> FileStore::partsDirPath(std::string_view channelID, std::string_view sessionID) const {
  if (auto st = checkNames(channelID, sessionID); !st) return fail(st.error());
  // Without a session this would name the parts directory of every session of the channel.
  if (sessionID.empty()) return fail("invalid session id \"\": fragments belong to a session");
  return pathInside(std::string(channelID) + "/parts/" + std::string(sessionID));
}

// A destructor's body runs before its members are destroyed, which is what puts the close ahead of
// the mutex's release.
SessionFileLock::~SessionFileLock() {
  if (sharedFd_ >= 0) ::close(sharedFd_);  // releases the other processes' lock before this process's
}

// Blocks until the file is free. The mutex is not recursive, so a thread that already holds a
// path's lock must not ask for it again; the helpers that read and write documents therefore leave
// locking to their callers.
SessionFileLock FileStore::lockPath(const std::string& path) {
  platform::aboutToWait();  // another thread may hold the file for a whole read, write and sync
  std::mutex* m;
  {
    std::lock_guard lk(locksMutex_);
    // The mutex lives on the heap, so the pointer taken from the slot stays good when other paths
    // are added later. locksMutex_ is released before waiting on the file's own mutex, so one busy
    // file does not block the others.
    auto& slot = locks_[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  std::unique_lock local(*m);
  if (!shared_) return {std::move(local), -1};
  // One byte of a shared file per session file, at an offset made from its path: an open file
  // description's lock (F_OFD_SETLKW) holds against every other descriptor, in this process or
  // another, and ends when the descriptor is closed, even by a crash.
  std::string lockFile = basePath_ + "/.session-locks";
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Log("FileStore: cannot open {{f}} to lock a session file across processes: {{e}}", "f", lockFile, "e",
        Error::fromErrno("open", lockFile, errno));
    // The in-process mutex is still held; -1 tells the destructor that there is no descriptor to
    // close.
    return {std::move(local), -1};
  }
  // The offset is cut to 62 bits, so it is never negative and adding the length of 1 cannot
  // overflow a 64-bit off_t.
  struct flock range{};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  // The same byte in every process, whatever its build.
  range.l_start = static_cast<off_t>(stableHash(path) & ((uint64_t{1} << 62) - 1));
  // A lock may cover bytes past the end of a file, so nothing has to be written to the lock file.
  range.l_len = 1;
  int rc;
  // A signal can interrupt the wait before the lock is granted, so it is simply taken up again.
  do rc = ::fcntl(fd, F_OFD_SETLKW, &range);
  while (rc != 0 && errno == EINTR);
  if (rc != 0)
    Log("FileStore: cannot lock {{p}} across processes: {{e}}", "p", path, "e", Error::fromErrno("fcntl", lockFile, errno));
  return {std::move(local), fd};
}

// The caller holds the file's lock and passes a non-null missing. Callers sort failures into
// three: missing is set, the error has a code (the read failed), or it has none (the text did not
// decode).
Result<SessionFile> FileStore::readDocument(const std::string& path, bool* missing) {
  auto text = fdio::readWholeFile(path);
  if (!text) {
    *missing = text.error().isNotFound();
    return fail(text.error());
  }
  *missing = false;
  return decodeSessionFile(*text);
}

// The caller holds the file's lock. Retiring comes first: if the records were still live when the
// new document is in place, a recovery could write old appends into it.
Status FileStore::writeDocument(const std::string& path, const SessionFile& doc, bool created) {
  retireFromJournals(path);
  std::vector<FileReplacement> one(1);
  one[0].path = path;
  one[0].bytes = encodeSessionFile(doc);
  one[0].created = created;
  replaceFilesDurably(one);
  return one[0].status;
}

Status FileStore::SaveSessionFile(const std::string& channelID, const std::string& sessionID, const SessionFile& doc) {
  auto path = sessionFilePath(channelID, sessionID);
  if (!path) return fail(path.error());
  auto lock = lockPath(*path);
  if (auto st = makeDirs(fs::path(*path).parent_path().string(), true); !st)
    return fail(errorf("failed to create directory: %w", st.error()));
  struct stat before;
  // Asked under the lock, so that no other holder can create the file between this check and the
  // write. Any failure of stat counts as a new file.
  bool created = ::stat(path->c_str(), &before) != 0;
  if (auto st = writeDocument(*path, doc, created); !st) return st;
  Log("FileStore: saved session file {{path}}", "path", *path);
  return {};
}

Result<SessionFile> FileStore::LoadSessionFile(const std::string& channelID, const std::string& sessionID) {
  auto path = sessionFilePath(channelID, sessionID);
  if (!path) return fail(path.error());
  auto lock = lockPath(*path);
  bool missing = false;
  auto doc = readDocument(*path, &missing);
  if (doc) return doc;
  if (missing) return fail("session file not found: " + *path);
  if (doc.error().code()) return fail(errorf("failed to read file: %w", doc.error()));
  return fail(errorf("failed to unmarshal session data: %w", doc.error()));
}

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Status FileStore::AppendMessageToSession(const std::string& channelID, const std::string& sessionID,
                                         llm::Message msg) {
  return change(channelID, sessionID, "failed to unmarshal existing file", [&](SessionFile& doc) {
    // A time set by the caller is kept; only 0 is replaced by the current second.
    if (msg.unixSecs == 0) msg.unixSecs = nowSeconds();
    doc.messages.push_back(std::move(msg));
    return Status{};
  });
}

// The edit runs with the file's lock held, so it must not call back into the store for the same
// session. When the file does not exist, the edit gets a fresh document and the not-found error is
// put in missing, though the call can still succeed.
Status FileStore::UpdateSessionFile(const std::string& channelID, const std::string& sessionID,
                                    const std::function<Status(SessionFile&)>& edit, std::optional<Error>* missing) {
  return change(channelID, sessionID, "failed to unmarshal session data", edit, missing);
}

Result<SessionFile> FileStore::documentToChange(const std::string& path, const std::string& channelID,
                                                const std::string& sessionID, std::string_view unmarshalFailure,
                                                bool* missing, std::optional<Error>* missingError) {
  auto doc = readDocument(path, missing);
  if (doc) return doc;
  if (*missing) {
    if (missingError) *missingError = doc.error();
    return newSessionFile(channelID, sessionID);
  }
  // A damaged file is reported, never replaced: its messages would be lost.
  if (doc.error().code()) return fail(errorf("failed to read file: %w", doc.error()));
  return fail(errorf("%s: %w", unmarshalFailure, doc.error()));
}

// Nothing is written unless the edit succeeds, and the directory is not made before that either.
// The missing flag found while reading later tells the write that the file is new.
Status FileStore::change(const std::string& channelID, const std::string& sessionID, std::string_view unmarshalFailure,
                         const std::function<Status(SessionFile&)>& edit, std::optional<Error>* missingError) {
  auto path = sessionFilePath(channelID, sessionID);
  if (!path) return fail(path.error());
  auto lock = lockPath(*path);
  bool missing = false;
  auto doc = documentToChange(*path, channelID, sessionID, unmarshalFailure, &missing, missingError);
  if (!doc) return fail(doc.error());
  if (auto st = edit(*doc); !st) return st;
  if (auto st = makeDirs(fs::path(*path).parent_path().string(), true); !st)
    return fail(errorf("failed to create directory: %w", st.error()));
  return writeDocument(*path, *doc, missing);
}

// Needs an existing file, unlike the other edits, which start a fresh document. Nothing is removed
// from the history: the summary is added at its end, and recent contributes only its size.
Status FileStore::CompressSessionMessages(const std::string& channelID, const std::string& sessionID,
                                          const std::string& summary, int64_t originalCount,
                                          const std::vector<llm::Message>& recent) {
  auto path = sessionFilePath(channelID, sessionID);
  if (!path) return fail(path.error());
  auto lock = lockPath(*path);
  bool missing = false;
  auto doc = readDocument(*path, &missing);
  if (!doc) {
    if (missing || doc.error().code()) return fail(errorf("failed to read file: %w", doc.error()));
    return fail(errorf("failed to unmarshal file: %w", doc.error()));
  }
  // Counted before the summary is added, so it is also the summary's index: with 40 messages, 0 to
  // 39, the summary lands at 40.
  int64_t n = static_cast<int64_t>(doc->messages.size());
  llm::Message summaryMessage = llm::Message::text("system", std::string(kSummaryMarker) + summary);
  doc->messages.push_back(summaryMessage);
  doc->compressedSummary = summaryMessage;
  int64_t kept = static_cast<int64_t>(recent.size());
  doc->compressionInfo = CompressionInfo{std::chrono::system_clock::now(), originalCount, kept};
  doc->compressionBoundaries.push_back({std::chrono::system_clock::now(), n, originalCount, kept, n});
  if (auto st = writeDocument(*path, *doc, false); !st) return st;
  Log("FileStore: compressed session {{sid}}, appended summary at index {{idx}}, kept {{n}} recent messages", "sid",
      sessionID, "idx", n, "n", kept);
  return {};
}

Result<MessagesView> FileStore::GetLLMReadyMessages(const std::string& channelID, const std::string& sessionID) {
  auto doc = LoadSessionFile(channelID, sessionID);
  if (!doc) return fail(doc.error());
  MessagesView view;
  view.compressed = doc->compressedSummary.has_value();
  // The current summary leads the view. It also sits among the messages, where the loop passes
  // over summaries, so it is not given twice.
  if (doc->compressedSummary) view.messages.push_back(*doc->compressedSummary);
  for (auto& m : doc->messages)
    if (!isSummaryMessage(m)) view.messages.push_back(std::move(m));
  return view;
}

Result<MessagesView> FileStore::GetUserVisibleMessages(const std::string& channelID, const std::string& sessionID) {
  auto doc = LoadSessionFile(channelID, sessionID);
  if (!doc) return fail(doc.error());
  MessagesView view;
  // Recorded boundaries alone are enough to report the session as compressed, even without a
  // stored summary.
  view.compressed = doc->compressedSummary.has_value() || !doc->compressionBoundaries.empty();
  for (auto& m : doc->messages)
    if (!isSummaryMessage(m)) view.messages.push_back(std::move(m));
  return view;
}

Status FileStore::DeleteSessionFile(const std::string& channelID, const std::string& sessionID) {
  auto path = sessionFilePath(channelID, sessionID);
  if (!path) return fail(path.error());
  auto lock = lockPath(*path);
  // Without this, a recovery could bring the deleted file back: redoing records whose first offset
  // is 0 recreates a file that is gone.
  retireFromJournals(*path);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove", *path, errno));
  return {};
}

// Takes no lock, so the answer can change at once. A refused name, or a directory at that path,
// gives false.
bool FileStore::SessionFileExists(const std::string& channelID, const std::string& sessionID) {
  auto path = sessionFilePath(channelID, sessionID);
  struct stat st;
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace halyx::storage
