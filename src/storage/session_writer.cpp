/*
 * Gathers messages per session file and rewrites each touched file at commit. append() only
 * queues; commit() takes the whole queue, sorts it by path and passes it on in groups to
 * writeGroup(), which locks the files, gets their documents from current(), adds the messages that
 * are not repeats and replaces the files. Written documents go to the cache through remember(),
 * and current() takes them out again for the next change.
 */
#include "storage/session_writer.hpp"

#include <filesystem>
#include <mutex>

#include "core/format.hpp"

namespace halyx::storage {

SessionWriter::SessionWriter(FileStore& files, size_t cacheBytes) : files_(files), cacheBytes_(cacheBytes) {}

namespace {

bool repeats(const llm::Message& earlier, const llm::Message& m, Repeat repeat) {
  if (repeat == Repeat::Same) return earlier == m;
  if (repeat == Repeat::EndingAnyTime) {
    // With "Hello world" in the file, both "world" and "Hello" count as repeats when the role
    // matches.
    std::string had = earlier.textContent(), text = m.textContent();
    return earlier.role == m.role && (had.ends_with(text) || had.starts_with(text));
  }
  // Left for Repeat::Ending; Repeat::No does not get here, since writeGroup() tests for it first.
  return earlier.role == m.role && earlier.unixSecs == m.unixSecs && earlier.textContent().ends_with(m.textContent());
}

// Whether one of the messages before `end`, at most the window's number back, repeats `m`.
bool amongLast(const std::vector<llm::Message>& messages, size_t end, const llm::Message& m, Repeat repeat,
               size_t window) {
  // i is one past the message compared, so the unsigned index cannot wrap below zero. With end 300
  // and window 256, messages 299 down to 44 are compared.
  for (size_t i = end; i > 0 && end - i < window; --i)
    if (repeats(messages[i - 1], m, repeat)) return true;
  return false;
}

}  // namespace

Result<std::string> SessionWriter::append(const std::string& channelID, const std::string& sessionID,
                                          llm::Message msg, Repeat repeat) {
  auto path = files_.sessionFilePath(channelID, sessionID);
  if (!path) return fail(path.error());
  // The index stored is the slot the push_back below fills; a path already queued keeps its slot,
  // so a session's messages stay in the order appended.
  auto [it, added] = pendingByPath_.try_emplace(*path, pending_.size());
  if (added) pending_.push_back({channelID, sessionID, *path, {}});
  pending_[it->second].messages.push_back({std::move(msg), repeat});
  return *path;
}

Result<SessionFile> SessionWriter::current(const Pending& p, bool* created, std::optional<Error>* missing) {
  if (auto c = cache_.find(p.path); c != cache_.end()) {
    if (stampOf(p.path) == c->second.stamp) {
      // Moved out before forget() erases the entry. If the write then fails, nothing is cached and
      // the next commit reads the file again.
      SessionFile doc = std::move(c->second.doc);
      forget(p.path);  // back in the cache once written
      return doc;
    }
    forget(p.path);
  }
  return files_.documentToChange(p.path, p.channelID, p.sessionID, "failed to unmarshal existing file", created,
                                 missing);
}

std::unordered_map<std::string, SessionWriteOutcome> SessionWriter::commit() {
  std::vector<Pending> batch;
  // Cleared together with the queue, as its indexes point into it. Failed messages are not queued
  // again; the caller learns of them from the outcomes.
  batch.swap(pending_);
  pendingByPath_.clear();
  std::unordered_map<std::string, SessionWriteOutcome> outcomes;
  // Files are written in groups of a few: each group's locks are held from reading to renaming,
  // taken in path order (the one order any holder of several takes them in), so a reader waits
  // for a group's flushes at most, and a large batch holds few documents and descriptors at once.
  std::sort(batch.begin(), batch.end(), [](const Pending& a, const Pending& b) { return a.path < b.path; });
  for (size_t first = 0; first < batch.size(); first += kFilesPerGroup)
    writeGroup(batch.begin() + first, batch.begin() + std::min(batch.size(), first + kFilesPerGroup), outcomes);
  return outcomes;
}

void SessionWriter::writeGroup(std::vector<Pending>::iterator begin, std::vector<Pending>::iterator end,
                               std::unordered_map<std::string, SessionWriteOutcome>& outcomes) {
  std::vector<SessionFileLock> locks;
  for (auto p = begin; p != end; ++p) locks.push_back(files_.lockPath(p->path));
  // writes and docs grow in step, so index i means the same session in both; a session that fails
  // earlier enters neither.
  std::vector<FileReplacement> writes;
  std::vector<SessionFile> docs;
  for (auto p = begin; p != end; ++p) {
    SessionWriteOutcome& outcome = outcomes[p->path];
    bool created = false;
    auto doc = current(*p, &created, &outcome.missing);
    if (!doc) {
      outcome.status = fail(doc.error());
      continue;
    }
    // Fixed before appending, so messages of this batch are compared with the file's old content
    // and not with each other.
    const size_t before = doc->messages.size();  // what the file held
    for (auto& m : p->messages)
      if (m.repeat == Repeat::No || !amongLast(doc->messages, before, m.message, m.repeat, kRepeatWindow))
        doc->messages.push_back(std::move(m.message));
    if (auto st = makeDirs(std::filesystem::path(p->path).parent_path().string(), true); !st) {
      outcome.status = fail(errorf("failed to create directory: %w", st.error()));
      continue;
    }
    writes.push_back({.path = p->path, .bytes = encodeSessionFile(*doc), .created = created});
    docs.push_back(std::move(*doc));
  }
  replaceFilesDurably(writes);
  for (size_t i = 0; i < writes.size(); ++i) {
    outcomes[writes[i].path].status = writes[i].status;
    if (writes[i].status) outcomes[writes[i].path].bytes = static_cast<int64_t>(writes[i].stamp.size);
    // Cached only after a successful replacement, with the stamp of that version, which current()
    // later compares with the file.
    if (writes[i].status) remember(writes[i].path, std::move(docs[i]), writes[i].stamp);
  }
}

void SessionWriter::remember(const std::string& path, SessionFile doc, const FileStamp& stamp) {
  size_t bytes = static_cast<size_t>(stamp.size);
  // A document bigger than the whole budget is not kept, as it would push out the others and still
  // not fit.
  if (bytes > cacheBytes_) return;
  lru_.push_front(path);
  cache_[path] = Cached{std::move(doc), stamp, lru_.begin()};
  // The path must not be cached already, or its bytes would count twice; current() has removed it
  // by now. With a budget of 8 MiB, 7 held and 3 added, entries are dropped from the back until 8
  // or less remain.
  cachedBytes_ += bytes;
  while (cachedBytes_ > cacheBytes_) forget(lru_.back());
}

void SessionWriter::forget(const std::string& path) {
  auto it = cache_.find(path);
  if (it == cache_.end()) return;
  cachedBytes_ -= static_cast<size_t>(it->second.stamp.size);
  // When called with lru_.back(), path refers to the very string erased here, so it must not be
  // used after this line; the map entry is erased by iterator.
  lru_.erase(it->second.lru);
  cache_.erase(it);
}

}  // namespace halyx::storage
