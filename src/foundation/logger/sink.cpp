#include "foundation/logger/sink.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "foundation/logger/writer.hpp"
#include "platform/fd_io.hpp"
#include "core/text_forms.hpp"
#include "platform/thread_name.hpp"

namespace fs = std::filesystem;

namespace halyx::logger {

namespace {

// The fastest level: logs compress well at any level, and the compressing thread shares the
// cores of the I/O threads.
constexpr int kCompressionLevel = 1;
// Large enough that the members' headers and fresh dictionaries cost nothing measurable.
constexpr size_t kCompressedChunkBytes = 1024 * 1024;
// The nicest priority: compression finishes whenever the I/O threads leave time for it.
constexpr int kCompressionNice = 19;

}  // namespace

size_t StderrHandler::emit(std::span<const PendingRecord> batch) {
  std::vector<std::string_view> pieces;
  pieces.reserve(batch.size());
  for (const auto& r : batch) pieces.push_back(r.bytes);
  fdio::writeAll(STDERR_FILENO, pieces);
  return batch.size();
}

namespace {

Status makeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) return fail(Error("mkdir " + dir + ": " + ec.message(), ec));
  return {};
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<std::shared_ptr<RotatedHandler>> RotatedHandler::create(const std::string& dir, int64_t split, int64_t keep) {
  std::error_code ec;
  std::string abs = fs::absolute(dir, ec).lexically_normal().string();
  if (ec) return fail(Error(ec.message(), ec));
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  if (auto st = makeDirs(abs); !st) return fail(st.error());
  auto h = std::shared_ptr<RotatedHandler>(
      new RotatedHandler(abs, split > 0 ? split : kDefaultSplit, keep > 0 ? keep : kDefaultKeep));
  h->housekeeper_->start();
  return h;
}

RotatedHandler::RotatedHandler(std::string dir, int64_t split, int64_t keep)
    : dir_(std::move(dir)), split_(split), housekeeper_(std::make_shared<Housekeeper>(keep)) {}

RotatedHandler::~RotatedHandler() { close(); }

void RotatedHandler::close() {
  bool insideEmit;
  {
    std::lock_guard lk(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& [name, f] : files_) {
      writePending(f);
      ::close(f.fd);
    }
    files_.clear();
    insideEmit = emitting_ == std::this_thread::get_id();
  }
  // From within emit this thread holds the lock that a closing housekeeper may be waiting for:
  // the housekeeper then ends on its own instead of being waited for.
  housekeeper_->stop(!insideEmit);
}

RotatedHandler::OpenFile* RotatedHandler::fileFor(const std::string& basename) {
  if (auto it = files_.find(basename); it != files_.end()) return &it->second;
  std::string path = (fs::path(dir_) / basename).lexically_normal().string();
  if (auto st = makeDirs(fs::path(path).parent_path().string()); !st) {
    reportLogError(st.error());
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    reportLogError(Error::fromErrno("open", path, errno));
    return nullptr;
  }
  struct stat st;
  int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return &files_.emplace(basename, OpenFile{fd, path, size, {}}).first->second;
}

void RotatedHandler::writePending(OpenFile& f) {
  // A failed write loses only the records of this write; the logger never stops for it.
  fdio::writeAll(f.fd, f.pending);
  f.pending.clear();
}

size_t RotatedHandler::emit(std::span<const PendingRecord> batch) {
  std::lock_guard lk(mutex_);
  struct Emitting {
    std::thread::id& id;
    explicit Emitting(std::thread::id& i) : id(i) { id = std::this_thread::get_id(); }
    ~Emitting() { id = {}; }
  } emitting(emitting_);
  size_t taken = 0;
  // Records nearly always name the same file as the one before: look it up only when it changes.
  const PendingRecord* previous = nullptr;
  std::string basename;
  OpenFile* f = nullptr;
  for (const auto& rec : batch) {
    if (closed_) return taken;
    ++taken;
    if (previous == nullptr || rec.basename != previous->basename) {
      basename = trim(rec.basename);
      if (basename.empty()) basename = "log";
      f = fileFor(basename);
    }
    previous = &rec;
    if (f == nullptr) continue;  // reported; the record is dropped
    f->pending.push_back(rec.bytes);
    f->size += static_cast<int64_t>(rec.bytes.size());
    if (f->size >= split_) {
      writePending(*f);
      rotate(basename);
      previous = nullptr;  // the file was closed: the next record opens a new one
    }
  }
  for (auto& [name, f] : files_) writePending(f);
  return taken;
}

void RotatedHandler::rotate(const std::string& basename) {
  auto it = files_.find(basename);
  OpenFile f = std::move(it->second);
  files_.erase(it);
  if (::close(f.fd) != 0) {
    reportLogError(Error::fromErrno("close", f.path, errno));
    return;
  }
  // Two rotations within one second get "_1", "_2"... so no rotated file is overwritten;
  // the suffix keeps the byte order of the names equal to their age order.
  std::string target = f.path + "." + text::compactStamp(std::chrono::system_clock::now());
  std::string candidate = target;
  for (int n = 1; exists(candidate) || exists(candidate + ".gz"); ++n) candidate = target + "_" + std::to_string(n);
  if (::rename(f.path.c_str(), candidate.c_str()) != 0) {
    reportLogError(Error::fromErrno("rename", f.path, errno));
    return;
  }
  housekeeper_->enqueue(f.path);
}

void Housekeeper::start() {
  thread_ = std::thread([self = shared_from_this()] {
    platform::nameThisThread("log-gzip");
    // Compression may wait; the I/O threads on the same cores may not.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCompressionNice);
    self->run();
  });
}

void Housekeeper::enqueue(std::string path) {
  std::lock_guard lk(m_);
  queue_.push_back(std::move(path));
  cv_.notify_one();
}

void Housekeeper::stop(bool wait) {
  {
    std::lock_guard lk(m_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_one();
  }
  if (!thread_.joinable()) return;
  // The error reporter may close a sink from this very thread. The thread keeps this object
  // alive for as long as it runs.
  if (!wait || thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void Housekeeper::run() {
  for (;;) {
    std::string path;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      path = std::move(queue_.front());
      queue_.pop_front();
    }
    process(path);
  }
}

namespace {

// Compresses in chunks, each a gzip member of its own (a gzip file may hold several, and every
// reader joins them): a rotated file is megabytes, and copying it whole first cost as much as
// compressing it. The compressor and both buffers stay with the compressing thread: fresh ones
// for every file cost page faults worth a good part of the compression.
Status gzipFile(const std::string& src, const std::string& dst) {
  struct Scratch {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kCompressionLevel);
    std::vector<char> chunk, packed;
    ~Scratch() { libdeflate_free_compressor(compressor); }
  };
  thread_local Scratch scratch;
  if (scratch.compressor == nullptr) return fail(Error("gzip " + dst + ": out of memory"));
  if (scratch.chunk.empty()) {
    scratch.chunk.resize(kCompressedChunkBytes);
    scratch.packed.resize(libdeflate_gzip_compress_bound(scratch.compressor, kCompressedChunkBytes));
  }
  std::vector<char>& chunk = scratch.chunk;
  std::vector<char>& packed = scratch.packed;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(Error::fromErrno("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(Error::fromErrno("open", dst, err));
  }
  std::optional<Error> failure;
  for (;;) {
    size_t filled = 0;
    while (filled < chunk.size()) {
      ssize_t n = ::read(in, chunk.data() + filled, chunk.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = Error::fromErrno("read", src, errno);
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    if (failure || filled == 0) break;
    size_t size = libdeflate_gzip_compress(scratch.compressor, chunk.data(), filled, packed.data(), packed.size());
    if (size == 0) {
      failure = Error("gzip " + dst + ": compression failed");
      break;
    }
    if (int err = fdio::writeAll(out, std::string_view(packed.data(), size))) {
      failure = Error::fromErrno("write", dst, err);
      break;
    }
    if (filled < chunk.size()) break;
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = Error::fromErrno("close", dst, errno);
  if (failure) {
    ::unlink(dst.c_str());
    return fail(*failure);
  }
  return {};
}

}  // namespace

void Housekeeper::process(const std::string& path) {
  fs::path p(path);
  std::string prefix = p.filename().string() + ".";
  std::vector<std::string> archives;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(p.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string full = entry.path().string();
    if (name.ends_with(".gz")) {
      archives.push_back(full);
      continue;
    }
    if (auto st = gzipFile(full, full + ".gz"); !st) {
      reportLogError(st.error());
      continue;
    }
    ::unlink(full.c_str());
    archives.push_back(full + ".gz");
  }
  if (ec) reportLogError(Error("list " + p.parent_path().string() + ": " + ec.message(), ec));
  std::sort(archives.begin(), archives.end());
  for (size_t k = 0; static_cast<int64_t>(archives.size() - k) >= keep_; ++k) ::unlink(archives[k].c_str());
}

}  // namespace halyx::logger
