#include "storage/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/format.hpp"
#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"

#include "platform/fd_io.hpp"
#include "platform/wait_hook.hpp"

namespace halyx::storage {
namespace {

// Creates or truncates the file (mode 0644) and writes the bytes; the descriptor, left open.
Result<int> openWritten(const std::string& path, std::string_view bytes) {
  platform::aboutToWait();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  if (int err = fdio::writeAll(fd, bytes); err != 0) {
    ::close(fd);
    return fail(Error::fromErrno("write", path, err));
  }
  return fd;
}

}  // namespace

Status makeDirs(const std::string& dir, bool durable) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error("mkdir " + dir + ": not a directory", std::make_error_code(std::errc::not_a_directory)));
  }
  auto slash = dir.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (slash != std::string::npos && slash > 0)
    if (auto p = makeDirs(parent, durable); !p) return p;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return {};
    return fail(Error::fromErrno("mkdir", dir, errno));
  }
  // mkdir applies the umask; the data directories are 0755 whatever it is.
  if (::chmod(dir.c_str(), 0755) != 0) return fail(Error::fromErrno("chmod", dir, errno));
  if (durable) return syncDirectory(parent);
  return {};
}


Status syncDirectory(const std::string& dir) {
  platform::aboutToWait();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open", dir, errno));
  metrics::recording().diskFlushes.add();
  if (::fsync(fd) != 0) {
    Error e = Error::fromErrno("sync", dir, errno);
    ::close(fd);
    return fail(e);
  }
  ::close(fd);
  return {};
}

Status writeFile(const std::string& path, std::string_view bytes) {
  auto fd = openWritten(path, bytes);
  if (!fd) return fail(fd.error());
  if (::close(*fd) != 0) return fail(Error::fromErrno("close", path, errno));
  return {};
}

namespace {

FileStamp stampFrom(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Writes the temporary file of one replacement and leaves it open for the flush; -1 on failure
// (recorded in the replacement, the temporary file removed).
int writeTemporary(FileReplacement& f) {
  std::string tmp = f.path + ".tmp";
  auto fd = openWritten(tmp, f.bytes);
  if (fd) return *fd;
  f.status = fail(errorf("failed to write temp file: %w", fd.error()));
  ::unlink(tmp.c_str());
  return -1;
}

void failFlush(FileReplacement& f, int& fd, int err) {
  std::string tmp = f.path + ".tmp";
  f.status = fail(errorf("failed to write temp file: %w", Error::fromErrno("sync", tmp, err)));
  ::close(fd);
  fd = -1;
  ::unlink(tmp.c_str());
}

}  // namespace

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampFrom(st);
}

void replaceFilesDurably(std::vector<FileReplacement>& files) {
  platform::aboutToWait();
  std::vector<int> fds(files.size(), -1);
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].status = {};
    fds[i] = writeTemporary(files[i]);
  }
  // Each file flushes only itself. A flush of the whole file system (syncfs) also writes out every
  // fragment, log and upload written meanwhile: it measured two to three times slower while pieces
  // went to disk as they came, and only about a tenth faster once they were held, for a cost that
  // depends on whatever else is waiting to be written.
  for (size_t i = 0; i < files.size(); ++i) {
    if (fds[i] < 0) continue;
    metrics::recording().diskFlushes.add();
    if (::fdatasync(fds[i]) != 0) failFlush(files[i], fds[i], errno);
  }
  std::set<std::string> createdDirs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (fds[i] < 0) continue;
    FileReplacement& f = files[i];
    struct stat st;
    if (::fstat(fds[i], &st) == 0) f.stamp = stampFrom(st);
    std::string tmp = f.path + ".tmp";
    if (::close(fds[i]) != 0) {
      f.status = fail(errorf("failed to write temp file: %w", Error::fromErrno("close", tmp, errno)));
      ::unlink(tmp.c_str());
      continue;
    }
    if (::rename(tmp.c_str(), f.path.c_str()) != 0) {
      Error cause = Error::fromErrno("rename", tmp, errno);
      if (::unlink(tmp.c_str()) != 0)
        Log("FileStore: failed to cleanup temp file {{path}}: {{err}}", "path", tmp,
            "err", Error::fromErrno("remove", tmp, errno));
      f.status = fail(errorf("failed to rename file: %w", cause));
      continue;
    }
    if (f.created) createdDirs.insert(std::filesystem::path(f.path).parent_path().string());
  }
  // The files are in place either way; a failed flush of a directory only weakens their chance
  // to survive a power loss, so it is logged rather than reported as a failed save.
  for (const auto& dir : createdDirs)
    if (auto st = syncDirectory(dir); !st) Log("FileStore: failed to sync directory {{dir}}: {{err}}", "dir", dir, "err", st.error());
}

}  // namespace halyx::storage
