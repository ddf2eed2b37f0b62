#include "storage/append_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <boost/json.hpp>

#include "core/stable_hash.hpp"
#include "foundation/logger/log.hpp"
#include "platform/fd_io.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/wait_hook.hpp"
#include "storage/fs_util.hpp"

namespace fs = std::filesystem;

namespace halyx::storage {

namespace {

// A record: its payload's length (4 bytes) and hash (8), then the payload: its kind (1), the
// file's path, the offset (8), the anchor and the bytes, each string led by its length (4).
enum Kind : char { kWrite = 'W', kRetire = 'R' };

void putInt(std::string& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putText(std::string& out, std::string_view s) {
  putInt(out, s.size(), 4);
  out += s;
}

void putRecord(std::string& out, Kind kind, std::string_view path, int64_t offset, std::string_view anchor,
               std::string_view bytes) {
  std::string payload;
  payload.reserve(1 + 4 + path.size() + 8 + 8 + anchor.size() + bytes.size());
  payload += static_cast<char>(kind);
  putText(payload, path);
  putInt(payload, static_cast<uint64_t>(offset), 8);
  putText(payload, anchor);
  putText(payload, bytes);
  putInt(out, payload.size(), 4);
  putInt(out, stableHash(payload), 8);
  out += payload;
}

struct Reader {
  std::string_view text;
  size_t at = 0;
  bool ok = true;
  uint64_t integer(size_t n) {
    if (at + n > text.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
    at += n;
    return v;
  }
  std::string_view bytes(size_t n) {
    if (at + n > text.size()) {
      ok = false;
      return {};
    }
    auto s = text.substr(at, n);
    at += n;
    return s;
  }
  std::string_view sized() { return bytes(integer(4)); }
};

struct Record {
  Kind kind;
  std::string_view path, anchor, bytes;
  int64_t offset;
};

// The whole records of a journal, in order; reading stops at the first torn or damaged one.
std::vector<Record> recordsOf(std::string_view text) {
  std::vector<Record> out;
  Reader r{text};
  while (r.at < text.size()) {
    size_t length = r.integer(4);
    uint64_t hash = r.integer(8);
    std::string_view payload = r.bytes(length);
    if (!r.ok || stableHash(payload) != hash) break;
    Reader p{payload};
    Record rec;
    rec.kind = static_cast<Kind>(p.integer(1));
    rec.path = p.sized();
    rec.offset = static_cast<int64_t>(p.integer(8));
    rec.anchor = p.sized();
    rec.bytes = p.sized();
    if (!p.ok) break;
    out.push_back(rec);
  }
  return out;
}

bool bytesAt(int fd, int64_t offset, std::string_view expected) {
  std::string got(expected.size(), '\0');
  return ::pread(fd, got.data(), got.size(), offset) == static_cast<ssize_t>(got.size()) && got == expected;
}

bool strictlyReadable(const std::string& path) {
  auto text = fdio::readWholeFile(path);
  if (!text) return false;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  return !ec && v.is_object();
}

// Redoes a file's records, oldest first, when the file does not hold the last one's result and is
// the version they were written to: one that does not read (torn), or one shorter than they made
// it that still has the bytes the first of them followed (a power loss took its end).
bool redo(const std::string& path, const std::vector<const Record*>& chain) {
  const Record& first = *chain.front();
  const Record& last = *chain.back();
  const int64_t end = last.offset + static_cast<int64_t>(last.bytes.size());
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT || first.offset != 0) return false;  // appends to a file that is gone
    (void)makeDirs(fs::path(path).parent_path().string(), true);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      Log("FileStore: cannot recreate {{p}} from the journal: {{e}}", "p", path, "e", Error::fromErrno("open", path, errno));
      return false;
    }
  } else {
    struct stat st;
    bool done = ::fstat(fd, &st) == 0 && st.st_size == end && bytesAt(fd, last.offset, last.bytes);
    bool ours = !done && (!strictlyReadable(path) ||
                          (st.st_size < end && first.offset >= static_cast<int64_t>(first.anchor.size()) &&
                           bytesAt(fd, first.offset - static_cast<int64_t>(first.anchor.size()), first.anchor)));
    if (!ours) {
      ::close(fd);
      return false;
    }
  }
  for (const Record* r : chain) {
    if (int err = fdio::writeAllAt(fd, r->bytes, r->offset); err != 0 ||
        ::ftruncate(fd, r->offset + static_cast<off_t>(r->bytes.size())) != 0) {
      Log("FileStore: cannot redo an append to {{p}}: {{e}}", "p", path, "e", Error::fromErrno("write", path, err ? err : errno));
      ::close(fd);
      return false;
    }
  }
  if (::fdatasync(fd) != 0) Log("FileStore: cannot flush {{p}}: {{e}}", "p", path, "e", Error::fromErrno("sync", path, errno));
  ::close(fd);
  return true;
}

}  // namespace

AppendJournal::~AppendJournal() {
  std::lock_guard lk(m_);
  checkpointLocked();
  if (fd_ >= 0) {
    ::close(fd_);
    if (size_ == 0) ::unlink(path_.c_str());
  }
}

Status AppendJournal::append(const std::string& bytes) {
  platform::aboutToWait();
  if (fd_ < 0) {
    if (auto st = makeDirs(fs::path(path_).parent_path().string(), true); !st) return st;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(Error::fromErrno("open", path_, errno));
    size_ = 0;
    zeroedTo_ = 0;
  }
  zeroAhead(size_ + static_cast<int64_t>(bytes.size()));
  int err = fdio::writeAllAt(fd_, bytes, size_);
  metrics::recording().diskFlushes.add();
  if (err == 0 && ::fdatasync(fd_) != 0) err = errno;
  if (err != 0) {
    // A torn or unflushed record would hide every later one: the journal ends where it did.
    (void)::ftruncate(fd_, size_);
    zeroedTo_ = size_;
    return fail(Error::fromErrno(err == EIO || err == ENOSPC ? "write" : "sync", path_, err));
  }
  size_ += static_cast<int64_t>(bytes.size());
  return {};
}

void AppendJournal::zeroAhead(int64_t end) {
  if (end <= zeroedTo_) return;
  static const std::string zeros(static_cast<size_t>(kZeroedAhead), '\0');
  const int64_t to = (end / kZeroedAhead + 1) * kZeroedAhead;
  for (int64_t at = zeroedTo_; at < to; at += kZeroedAhead) {
    if (fdio::writeAllAt(fd_, std::string_view(zeros).substr(0, static_cast<size_t>(std::min(kZeroedAhead, to - at))), at) != 0) {
      // A disk without room for the zeros may still have it for the records: they grow the file.
      (void)::ftruncate(fd_, std::max(size_, zeroedTo_));
      return;
    }
    zeroedTo_ = at + std::min(kZeroedAhead, to - at);
  }
}

Status AppendJournal::record(const std::vector<Write>& writes, Flush* flushed) {
  if (writes.empty()) return {};
  Request mine{&writes};
  for (const Write& w : writes) putRecord(mine.bytes, kWrite, *w.path, w.offset, w.anchor, w.bytes);
  platform::aboutToWait();
  std::unique_lock lk(queueMutex_);
  queue_.push_back(&mine);
  while (!mine.done) {
    if (flushing_) {
      changed_.wait(lk);
      continue;
    }
    flushing_ = true;
    // Waiting pays only while several threads record (a flush was shared lately): one alone
    // has no one to share with.
    if (auto due = lastFlush_ + spacing_; std::chrono::steady_clock::now() < std::min(due, sharedUntil_)) {
      lk.unlock();
      std::this_thread::sleep_until(due);  // what comes meanwhile shares the flush
      lk.lock();
    }
    std::vector<Request*> taken;
    taken.swap(queue_);
    lk.unlock();
    flush(taken);
    lk.lock();
    ++flushes_;
    for (Request* r : taken) {
      r->flush = {flushes_, taken.size()};
      r->done = true;
      if (r->status) ++inFlight_;
    }
    flushing_ = false;
    lastFlush_ = std::chrono::steady_clock::now();
    if (taken.size() > 1 || !queue_.empty()) sharedUntil_ = lastFlush_ + kSharedFor;
    changed_.notify_all();
  }
  if (flushed) *flushed = mine.flush;
  return mine.status;
}

void AppendJournal::flush(std::vector<Request*>& taken) {
  std::string out;
  for (Request* r : taken) out += r->bytes;
  std::lock_guard lk(m_);
  Status st = append(out);
  for (Request* r : taken) {
    r->status = st;
    if (!st) continue;
    for (const Write& w : *r->writes) touched_.insert(*w.path);
  }
}

void AppendJournal::made() {
  std::lock_guard lk(queueMutex_);
  --inFlight_;
  changed_.notify_all();
}

void AppendJournal::retire(const std::string& path) {
  std::lock_guard lk(m_);
  if (!touched_.contains(path)) return;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    (void)::fdatasync(fd);
    ::close(fd);
  }
  std::string out;
  putRecord(out, kRetire, path, 0, {}, {});
  if (auto st = append(out); !st) {
    Log("FileStore: cannot journal the replacement of {{p}}: {{e}}", "p", path, "e", st.error());
    return;
  }
  touched_.erase(path);
}

void AppendJournal::checkpointIfDue() {
  std::lock_guard lk(m_);
  if (size_ > kCheckpointBytes || touched_.size() > kCheckpointFiles) checkpointLocked();
}

void AppendJournal::checkpoint() {
  std::lock_guard lk(m_);
  checkpointLocked();
}

void AppendJournal::checkpointLocked() {
  if (fd_ < 0 || size_ == 0) return;
  platform::aboutToWait();
  {
    // Batches recorded and not yet written would be left without their records: the journal's
    // lock, held, keeps new ones out, and those under way end without it.
    std::unique_lock q(queueMutex_);
    changed_.wait(q, [&] { return inFlight_ == 0; });
  }
  // One flush of the file system writes out every file and directory written since the last
  // checkpoint: a few thousand of them would each take a flush of their own.
  metrics::recording().diskFlushes.add();
  if (::syncfs(fd_) != 0) {
    Log("FileStore: cannot flush the session files, the journal {{p}} is kept: {{e}}", "p", path_, "e",
        Error::fromErrno("sync", path_, errno));
    return;
  }
  if (::ftruncate(fd_, 0) != 0 || ::fdatasync(fd_) != 0) {
    Log("FileStore: cannot empty the journal {{p}}: {{e}}", "p", path_, "e", Error::fromErrno("truncate", path_, errno));
    return;
  }
  size_ = 0;
  zeroedTo_ = 0;
  touched_.clear();
}

size_t recoverJournals(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> journals;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) journals.push_back(e.path());
  std::sort(journals.begin(), journals.end());
  size_t redone = 0;
  for (const auto& journal : journals) {
    auto text = fdio::readWholeFile(journal.string());
    if (!text) {
      Log("FileStore: cannot read the journal {{p}}: {{e}}", "p", journal.string(), "e", text.error());
      continue;
    }
    std::map<std::string, std::vector<const Record*>> chains;  // by file, in order
    auto records = recordsOf(*text);
    for (const Record& r : records) {
      auto& chain = chains[std::string(r.path)];
      if (r.kind == kRetire)
        chain.clear();
      else
        chain.push_back(&r);
    }
    for (const auto& [path, chain] : chains)
      if (!chain.empty() && redo(path, chain)) ++redone;
    for (const auto& [path, chain] : chains)
      if (!chain.empty() && chain.front()->offset == 0) (void)syncDirectory(fs::path(path).parent_path().string());
    if (::unlink(journal.c_str()) != 0)
      Log("FileStore: cannot remove the journal {{p}}: {{e}}", "p", journal.string(), "e",
          Error::fromErrno("remove", journal.string(), errno));
  }
  if (redone) Log("FileStore: redid the appends of {{n}} session files from the journal", "n", redone);
  return redone;
}

}  // namespace halyx::storage
