/*
 * Moves whole buffers through file descriptors with POSIX calls, looping until every byte is
 * through. Interrupted calls are repeated; a failed write comes back as its errno, a failed open
 * or read as an Error naming the path. The writers don't report progress, so after a failure some
 * leading bytes may already have been written.
 */
#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/wait_hook.hpp"

namespace halyx::fdio {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int writeAllAt(int fd, std::string_view bytes, int64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

int writeAll(int fd, std::span<const std::string_view> pieces) {
  constexpr size_t kPiecesPerCall = 512;
  iovec parts[kPiecesPerCall];
  size_t next = 0;      // first piece not yet handed to the kernel whole
  size_t skip = 0;      // bytes of that piece already written
  while (next < pieces.size()) {
    size_t count = std::min(pieces.size() - next, kPiecesPerCall);
    for (size_t i = 0; i < count; ++i)
      parts[i] = {const_cast<char*>(pieces[next + i].data()), pieces[next + i].size()};
    // Only the first piece of a call can be partly written already. With pieces of 5 and 7 bytes
    // and 8 bytes written, next becomes 1 and skip 3, so the next call starts at the second
    // piece's fourth byte.
    parts[0].iov_base = static_cast<char*>(parts[0].iov_base) + skip;
    parts[0].iov_len -= skip;
    ssize_t n = ::writev(fd, parts, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Move past what was written: whole pieces, then part of the next one.
    auto left = static_cast<size_t>(n);
    for (size_t i = 0; i < count && left >= parts[i].iov_len; ++i) {
      left -= parts[i].iov_len;
      ++next;
      skip = 0;
    }
    // Added, not assigned: several short writes may end inside the same piece.
    skip += left;
  }
  return 0;
}

Result<std::string> readWholeFile(const std::string& path) {
  platform::aboutToWait();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  std::string out;
  struct stat st;
  // The size is only a hint for the allocation. The loop below reads until end of file, so a file
  // that grows meanwhile is still read on.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::fromErrno("read", path, errno);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace halyx::fdio
