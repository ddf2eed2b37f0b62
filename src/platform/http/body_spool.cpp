/*
 * Keeps bytes in a temporary file that lives only as long as its descriptor, which one BodySpool
 * owns at a time. append writes at the descriptor's own position, while read and copyTo pass
 * explicit offsets and leave that position alone, so reading back does not disturb later appends.
 * size_ counts the bytes of completed appends and bounds what read returns.
 */
#include "platform/http/body_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd_io.hpp"

namespace halyx::http {
namespace {

// Reads errno, so it must run before another call can change it.
std::unexpected<Error> sysFail(std::string_view what) {
  return fail(std::string(what) + ": " + std::strerror(errno));
}

// A temporary file that has no name: O_TMPFILE where the file system has it, else a named one
// removed at once.
int openUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only these errors lead to the named file; others, such as a missing directory, go back to the
  // caller with errno intact.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/.body-XXXXXX";
  // mkostemp replaces the X's in place, so the unlink below sees the real name.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

Result<BodySpool> BodySpool::create(const std::string& dir) {
  int fd = openUnnamed(dir);
  if (fd < 0) return sysFail("failed to create a temporary file in " + dir);
  return BodySpool(fd);
}

BodySpool& BodySpool::operator=(BodySpool&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    // Marks the source as empty, so its destructor does not close the descriptor now owned here.
    other.fd_ = -1;
  }
  return *this;
}

BodySpool::~BodySpool() {
  if (fd_ >= 0) ::close(fd_);
}

Status BodySpool::append(std::string_view bytes) {
  if (int err = fdio::writeAll(fd_, bytes); err != 0) {
    // writeAll returns the error as a value, and sysFail takes it from errno.
    errno = err;
    return sysFail("failed to write a temporary file");
  }
  size_ += bytes.size();
  return {};
}

Result<std::string> BodySpool::read(uint64_t offset, size_t n) const {
  // Also keeps size_ - offset below from wrapping around.
  if (offset >= size_) return std::string();
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysFail("failed to read a temporary file");
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Status BodySpool::copyTo(uint64_t offset, uint64_t n, int outFd) const {
  auto in = static_cast<off_t>(offset);
  while (n > 0) {
    // The kernel advances in by the bytes copied; the null offset makes it write at outFd's own
    // position and move that on.
    ssize_t r = ::copy_file_range(fd_, &in, outFd, nullptr, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // in and n still describe what is left, so the loop below resumes from there.
    if (r < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
    if (r < 0) return sysFail("failed to copy a temporary file");
    if (r == 0) return fail("failed to copy a temporary file: it ended early");
    n -= static_cast<uint64_t>(r);
  }
  // Where the kernel cannot copy between these files, a small buffer does.
  constexpr size_t kChunkBytes = 64 << 10;
  while (n > 0) {
    auto chunk = read(static_cast<uint64_t>(in), static_cast<size_t>(std::min<uint64_t>(n, kChunkBytes)));
    if (!chunk) return std::unexpected(chunk.error());
    // Without this stop, an empty chunk would leave n unchanged and the loop would never end.
    if (chunk->empty()) return fail("failed to copy a temporary file: it ended early");
    if (int err = fdio::writeAll(outFd, *chunk); err != 0) {
      errno = err;
      return sysFail("failed to write the copy of a temporary file");
    }
    in += static_cast<off_t>(chunk->size());
    n -= chunk->size();
  }
  return {};
}

}  // namespace halyx::http
