/*
 * Queues messages by session file and, at commit, takes over the queue, locks the files in path
 * order, plans each write, records the planned writes in the journal and only then applies them.
 * Planning settles where the message list ends, from memory when the file's stamp still matches
 * and from its last bytes otherwise, and which redelivered messages to leave out. Known files link
 * one commit to the next: a successful append refreshes a file's entry and a failed one drops it,
 * so the next commit reads the file again. A file whose list end is not found skips the journal
 * records and is replaced whole during planning.
 */
#include "storage/session_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/format.hpp"
#include "platform/fd_io.hpp"
#include "platform/wait_hook.hpp"

namespace halyx::storage {

SessionWriter::SessionWriter(FileStore& files, size_t knownFiles)
    : files_(files), journal_(files.journal()), knownFiles_(knownFiles) {}

// Closes the remembered descriptors only: messages still queued are not written, so commit must
// come first.
SessionWriter::~SessionWriter() {
  for (auto& [path, k] : known_)
    if (k.fd >= 0) ::close(k.fd);
}

namespace {

// Expects any mode but No, which would be compared like Ending; callers test for No first. With an
// earlier text "abcdef" of the same role and time, "def" repeats it in both ending modes, "abc"
// only in EndingAnyTime.
bool repeats(const llm::Message& earlier, const llm::Message& m, Repeat repeat) {
  if (repeat == Repeat::Same) return earlier == m;
  if (repeat == Repeat::EndingAnyTime) {
    std::string had = earlier.textContent(), text = m.textContent();
    return earlier.role == m.role && (had.ends_with(text) || had.starts_with(text));
  }
  return earlier.role == m.role && earlier.unixSecs == m.unixSecs && earlier.textContent().ends_with(m.textContent());
}

// Whether one of the messages before `end`, at most the window's number back, repeats `m`.
bool amongLast(const std::vector<llm::Message>& messages, size_t end, const llm::Message& m, Repeat repeat,
               size_t window) {
  // Index i is one past the message looked at, so end 0 looks at nothing. With end 300 and window
  // 256, messages 299 down to 44 are compared.
  for (size_t i = end; i > 0 && end - i < window; --i)
    if (repeats(messages[i - 1], m, repeat)) return true;
  return false;
}

// Must fill the stamp the way stampOf does, since plan compares the two for equality.
FileStamp stampFrom(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The file's bytes [from, to).
Result<std::string> readRange(int fd, int64_t from, int64_t to) {
  std::string out(static_cast<size_t>(to - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file ends before `to`; it sets no errno, so EIO stands in for
    // it.
    if (n <= 0) return fail(Error::fromErrno("read", "session file", n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return out;
}

// Writes `bytes` at `offset`, replacing the file's end from there (`oldEnd`, up to `oldSize`).
// What lies past the page of the old end goes first; a process killed after it leaves the old
// file followed by bytes that readers ignore. The rest, within one page, follows in one write.
// On failure the file is put back as it was.
int writeEnd(int fd, int64_t offset, std::string_view bytes, int64_t oldSize, std::string_view oldEnd) {
  static const int64_t page = std::max<long>(4096, ::sysconf(_SC_PAGESIZE));
  // The old size rounded up to a page. With 4096-byte pages, an old size of 10000 gives 12288;
  // 5000 bytes for offset 9990 are then split at 2298, and the last 2702 go first, at 12288.
  const int64_t boundary = (oldSize + page - 1) / page * page;
  const size_t split = static_cast<size_t>(std::clamp<int64_t>(boundary - offset, 0, static_cast<int64_t>(bytes.size())));
  if (split < bytes.size()) {
    // The boundary is never below the old size, so this write touches none of the old bytes and
    // cutting the file back is enough to undo it.
    if (int err = fdio::writeAllAt(fd, bytes.substr(split), offset + static_cast<int64_t>(split)); err != 0) {
      (void)::ftruncate(fd, oldSize);
      return err;
    }
  }
  int err = 0;
  // Each attempt writes the same bytes at the same offset, so repeating one that stopped halfway
  // does no harm.
  for (int attempt = 0; attempt < 3; ++attempt)
    if ((err = fdio::writeAllAt(fd, bytes.substr(0, split), offset)) == 0) break;
  if (err == 0) {
    const int64_t size = offset + static_cast<int64_t>(bytes.size());
    // A failed cut counts as a failed write and leads to the restoring below.
    if (size < oldSize && ::ftruncate(fd, size) != 0) err = errno;
    if (err == 0) return 0;
  }
  for (int attempt = 0; attempt < 5; ++attempt)
    if (fdio::writeAllAt(fd, oldEnd, offset) == 0) break;
  (void)::ftruncate(fd, oldSize);
  return err;
}

}  // namespace

Result<std::string> SessionWriter::append(const std::string& channelID, const std::string& sessionID,
                                          llm::Message msg, Repeat repeat) {
  auto path = files_.sessionFilePath(channelID, sessionID);
  if (!path) return fail(path.error());
  // The index is a position in pending_, taken before the push; for a path already queued the old
  // position stays and the message joins its group in order.
  auto [it, added] = pendingByPath_.try_emplace(*path, pending_.size());
  if (added) pending_.push_back({channelID, sessionID, *path, {}});
  pending_[it->second].messages.push_back({std::move(msg), repeat});
  return *path;
}

std::unordered_map<std::string, SessionWriteOutcome> SessionWriter::commit() {
  std::vector<Pending> batch;
  // The queue and its index are emptied together, as the positions would otherwise point into the
  // wrong queue. The messages leave the queue for good: those of a file that fails are not queued
  // again, and the caller learns of it only from the outcome.
  batch.swap(pending_);
  pendingByPath_.clear();
  lastFlush_.reset();
  std::unordered_map<std::string, SessionWriteOutcome> outcomes;
  if (batch.empty()) return outcomes;
  platform::aboutToWait();
  // Every file's lock is held from reading to writing, taken in path order (the one order any
  // holder of several takes them in), so a reader waits for one journal flush at most.
  std::sort(batch.begin(), batch.end(), [](const Pending& a, const Pending& b) { return a.path < b.path; });
  std::vector<SessionFileLock> locks;
  locks.reserve(batch.size());
  for (const auto& p : batch) locks.push_back(files_.lockPath(p.path));
  std::vector<Planned> planned;
  planned.reserve(batch.size());
  for (auto& p : batch) {
    Planned w{.pending = &p};
    if (plan(p, w, outcomes[p.path])) planned.push_back(std::move(w));
  }
  std::vector<AppendJournal::Write> records;
  // A created file is recorded from offset 0 with its whole content, because its `end` describes
  // the new bytes and not the place to write them.
  for (const auto& w : planned)
    if (!w.bytes.empty())
      records.push_back({&w.pending->path, w.create ? 0 : w.end.offset, w.anchor, w.bytes});
  AppendJournal::Flush flush;
  Status journaled = journal_.record(records, &flush);
  if (!records.empty()) lastFlush_ = flush;
  for (auto& w : planned) {
    SessionWriteOutcome& outcome = outcomes[w.pending->path];
    // A file with nothing to add does not depend on the journal, so it still gets its outcome when
    // journaling failed.
    if (!journaled && !w.bytes.empty()) {
      outcome.status = fail(errorf("failed to write temp file: %w", journaled.error()));
      forget(w.pending->path);
    } else {
      apply(w, outcome);
    }
    // A kept descriptor belongs to known_. `kept` stays true even after forget has closed it,
    // which prevents a second close here.
    if (w.fd >= 0 && !w.kept) ::close(w.fd);
  }
  if (journaled && !records.empty()) journal_.made();
  // The locks go before the checkpoint, so its flushing does not hold up readers of these files.
  locks.clear();
  journal_.checkpointIfDue();
  return outcomes;
}

bool SessionWriter::plan(Pending& p, Planned& w, SessionWriteOutcome& outcome) {
  // A file this writer left as it is now is written through the descriptor kept for it.
  if (auto k = known_.find(p.path); k != known_.end()) {
    // A matching stamp means the remembered end and anchor still hold, so the file's end need not
    // be read. On a mismatch the descriptor is dropped too, as the path may now name another file.
    if (auto stamp = stampOf(p.path); stamp && *stamp == k->second.stamp) {
      w.fd = k->second.fd;
      w.kept = true;
      w.oldSize = stamp->size;
      w.end = k->second.end;
      w.anchor = k->second.anchor;
      return planMessages(p, w, outcome);
    }
    forget(p.path);
  }
  w.fd = ::open(p.path.c_str(), O_RDWR | O_CLOEXEC);
  if (w.fd < 0 && errno != ENOENT) {
    outcome.status = fail(errorf("failed to read file: %w", Error::fromErrno("open", p.path, errno)));
    return false;
  }
  if (w.fd < 0) {
    // A new file: the whole document, written next to it and renamed into place.
    outcome.missing = Error::fromErrno("open", p.path, ENOENT);
    // Its directory, like the file, is made durable by the journal's checkpoint.
    if (auto st = makeDirs(std::filesystem::path(p.path).parent_path().string()); !st) {
      outcome.status = fail(errorf("failed to create directory: %w", st.error()));
      return false;
    }
    SessionFile doc = newSessionFile(p.channelID, p.sessionID);
    for (auto& m : p.messages) doc.messages.push_back(std::move(m.message));
    w.create = true;
    w.bytes = encodeSessionFile(doc);
    auto end = findMessagesEnd(w.bytes, static_cast<int64_t>(w.bytes.size()));
    if (end) w.end = *end;
    // The offset -1 tells apply not to remember the file. Repeat modes play no part here, since a
    // new file has no earlier messages.
    w.newOffset = end ? end->offset : -1;
    return true;
  }
  struct stat st;
  if (::fstat(w.fd, &st) != 0) {
    outcome.status = fail(errorf("failed to read file: %w", Error::fromErrno("stat", p.path, errno)));
    return false;
  }
  w.oldSize = st.st_size;
  {
    // The end of the list is in the file's last bytes; more are read only while they do not show it.
    std::optional<MessagesEnd> end;
    std::string last;
    // Reads 64 KiB, then 512 KiB, 4 MiB and 32 MiB, each time from the file's end, and stops early
    // once the whole file was read. A failed read leaves `end` unset and so leads to the whole
    // replacement.
    for (int64_t want = 64 << 10;; want *= 8) {
      int64_t from = std::max<int64_t>(0, w.oldSize - want);
      auto bytes = readRange(w.fd, from, w.oldSize);
      if (!bytes) break;
      last = std::move(*bytes);
      end = findMessagesEnd(last, w.oldSize);
      if (end || from == 0 || want >= kRepeatBytes) break;
    }
    if (!end) {
      ::close(w.fd);
      w.fd = -1;
      replaceWhole(p, outcome);
      return false;
    }
    w.end = std::move(*end);
    // Turns the file offset into a position in `last`. For a file of 100000 bytes with 65536 read,
    // `last` begins at 34464, so offset 99990 is position 65526 and the anchor is the 32 bytes
    // from 65494.
    size_t before = static_cast<size_t>(w.end.offset - (w.oldSize - static_cast<int64_t>(last.size())));
    w.anchor = last.substr(before - std::min(before, kAnchorBytes), std::min(before, kAnchorBytes));
  }
  return planMessages(p, w, outcome);
}

bool SessionWriter::planMessages(Pending& p, Planned& w, SessionWriteOutcome& outcome) {
  // Messages that may have been written before are looked for among the file's last ones.
  std::vector<llm::Message> earlier;
  if (std::any_of(p.messages.begin(), p.messages.end(), [](const Appended& a) { return a.repeat != Repeat::No; })) {
    auto read = lastMessages(w.fd, w.end, kRepeatWindow, kRepeatBytes);
    if (!read) {
      outcome.status = fail(errorf("failed to read file: %w", read.error()));
      return false;
    }
    earlier = std::move(*read);
  }
  std::vector<const llm::Message*> added;
  // Messages are compared with the file's earlier ones only, not with each other, so two equal
  // ones queued in the same commit are both added.
  for (const auto& m : p.messages)
    if (m.repeat == Repeat::No || !amongLast(earlier, earlier.size(), m.message, m.repeat, kRepeatWindow))
      added.push_back(&m.message);
  // When every message is left out, `bytes` stays empty, which commit and apply take as nothing to
  // write.
  if (!added.empty()) w.bytes = appendedBytes(w.end, added, &w.newOffset);
  return true;
}

void SessionWriter::apply(Planned& w, SessionWriteOutcome& outcome) {
  const std::string& path = w.pending->path;
  if (w.bytes.empty()) {  // every message was there already
    outcome.bytes = w.oldSize;
    return;
  }
  struct stat st;
  if (w.create) {
    // Durable through the journal: no flush here, and readers see it whole or not at all.
    std::string tmp = path + ".tmp";
    Status st0 = writeFile(tmp, w.bytes);
    // Renamed only after a complete write; the temporary file lies in the same directory, so the
    // rename replaces the name in one step.
    if (st0 && ::rename(tmp.c_str(), path.c_str()) != 0)
      st0 = fail(errorf("failed to rename file: %w", Error::fromErrno("rename", tmp, errno)));
    if (!st0) {
      ::unlink(tmp.c_str());
      outcome.status = fail(errorf("failed to write temp file: %w", st0.error()));
      return;
    }
    outcome.bytes = static_cast<int64_t>(w.bytes.size());
    if (auto stamp = stampOf(path); stamp && w.newOffset >= 0) {
      size_t upTo = static_cast<size_t>(w.newOffset);
      remember(path, w.end, w.bytes.substr(upTo - std::min(upTo, kAnchorBytes), std::min(upTo, kAnchorBytes)), *stamp,
               ::open(path.c_str(), O_RDWR | O_CLOEXEC));
    }
    return;
  }
  // Rebuilds the old bytes from end.offset on, for writeEnd to put back on failure. The offset
  // lies before the line feed of the list's close, or on the bracket itself when the list was
  // empty.
  std::string oldEnd = "\n  ]" + w.end.after;
  if (w.end.empty) oldEnd = "]" + w.end.after;
  if (int err = writeEnd(w.fd, w.end.offset, w.bytes, w.oldSize, oldEnd); err != 0) {
    outcome.status = fail(errorf("failed to write temp file: %w", Error::fromErrno("write", path, err)));
    forget(path);
    return;
  }
  // The append is already written, so a failed fstat only costs the remembered entry; the size is
  // worked out instead.
  if (::fstat(w.fd, &st) != 0) {
    forget(path);
    outcome.bytes = w.end.offset + static_cast<int64_t>(w.bytes.size());
    return;
  }
  outcome.bytes = st.st_size;
  MessagesEnd end{w.newOffset, false, w.end.after};
  // The bytes before the new end are the old anchor followed by the new messages. If these take 20
  // bytes, the last 12 of a full old anchor are kept.
  std::string anchor = w.anchor + w.bytes.substr(0, static_cast<size_t>(w.newOffset - w.end.offset));
  if (anchor.size() > kAnchorBytes) anchor.erase(0, anchor.size() - kAnchorBytes);
  remember(path, std::move(end), std::move(anchor), stampFrom(st), w.fd);
  w.kept = true;
}

void SessionWriter::replaceWhole(Pending& p, SessionWriteOutcome& outcome) {
  bool created = false;
  auto doc = files_.documentToChange(p.path, p.channelID, p.sessionID, "failed to unmarshal existing file", &created,
                                     &outcome.missing);
  if (!doc) {
    outcome.status = fail(doc.error());
    return;
  }
  // Fixed before the loop grows the list, so the new messages are not taken for earlier ones.
  const size_t before = doc->messages.size();
  for (auto& m : p.messages)
    if (m.repeat == Repeat::No || !amongLast(doc->messages, before, m.message, m.repeat, kRepeatWindow))
      doc->messages.push_back(std::move(m.message));
  // Comes before the replacement: journal records name offsets in the old bytes, which the new
  // file need not keep.
  files_.retireFromJournals(p.path);
  std::vector<FileReplacement> one(1);
  one[0] = {.path = p.path, .bytes = encodeSessionFile(*doc), .created = created};
  replaceFilesDurably(one);
  outcome.status = one[0].status;
  if (one[0].status) outcome.bytes = static_cast<int64_t>(one[0].stamp.size);
}

void SessionWriter::remember(const std::string& path, MessagesEnd end, std::string anchor, const FileStamp& stamp,
                             int fd) {
  // Takes ownership of `fd`. When the entry already holds this descriptor, it is detached first,
  // or forget would close the one about to be stored.
  if (auto k = known_.find(path); k != known_.end() && k->second.fd == fd) k->second.fd = -1;  // kept on
  forget(path);
  lru_.push_front(path);
  known_[path] = Known{std::move(end), std::move(anchor), stamp, fd, lru_.begin()};
  while (known_.size() > knownFiles_) forget(lru_.back());
}

void SessionWriter::forget(const std::string& path) {
  auto it = known_.find(path);
  if (it == known_.end()) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  // `path` may refer to this very list node, as when remember passes lru_.back(), so it must not
  // be used from here on; the map entry is erased by iterator for that reason.
  lru_.erase(it->second.lru);
  known_.erase(it);
}

}  // namespace halyx::storage
