#include "storage/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_io.hpp"
#include "platform/wait_hook.hpp"

namespace halyx::storage {
namespace {

Status writeBytes(const std::string& path, std::string_view bytes, bool sync) {
  platform::aboutToWait();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  if (int err = fdio::writeAll(fd, bytes); err != 0) {
    ::close(fd);
    return fail(Error::fromErrno("write", path, err));
  }
  if (sync && ::fsync(fd) != 0) {
    Error e = Error::fromErrno("sync", path, errno);
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(Error::fromErrno("close", path, errno));
  return {};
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
  if (::fsync(fd) != 0) {
    Error e = Error::fromErrno("sync", dir, errno);
    ::close(fd);
    return fail(e);
  }
  ::close(fd);
  return {};
}

Status writeFile(const std::string& path, std::string_view bytes) { return writeBytes(path, bytes, false); }
Status writeFileSynced(const std::string& path, std::string_view bytes) { return writeBytes(path, bytes, true); }

}  // namespace halyx::storage
