// A preloaded library (LD_PRELOAD) that makes file operations fail at random, for testing how the
// server copes with a failing disk. Only files whose path contains HALYX_FAULTS_UNDER (e.g.
// "data/") are touched: opening them fails (EIO, or ENOSPC when creating), writes to them fail
// (EIO or ENOSPC) or write only part, fsync and fdatasync fail (EIO), and renames to or from
// them fail (EIO), each with the probability HALYX_FAULTS_RATE, starting HALYX_FAULTS_AFTER_MS
// after the process started. Every fault is appended as a line to HALYX_FAULTS_LOG.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

constexpr int kMaxFd = 1 << 16;
std::atomic<bool> tracked[kMaxFd];  // descriptors of files under the faulted folder

struct Settings {
  const char* under = nullptr;
  double rate = 0;
  double startsAt = 0;  // seconds on the monotonic clock
  const char* log = nullptr;
  unsigned seed = 1;
};

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const Settings& settings() {
  static const Settings s = [] {
    Settings s;
    s.under = std::getenv("HALYX_FAULTS_UNDER");
    if (const char* r = std::getenv("HALYX_FAULTS_RATE")) s.rate = std::atof(r);
    const char* after = std::getenv("HALYX_FAULTS_AFTER_MS");
    s.startsAt = now() + (after ? std::atof(after) / 1000 : 0);
    s.log = std::getenv("HALYX_FAULTS_LOG");
    if (const char* seed = std::getenv("HALYX_FAULTS_SEED")) s.seed = static_cast<unsigned>(std::atol(seed));
    return s;
  }();
  return s;
}

bool covers(const char* path) {
  const char* under = settings().under;
  return under && *under && path && std::strstr(path, under);
}

// Whether this call fails: a per-thread random draw at the configured rate.
bool strikes() {
  const Settings& s = settings();
  if (s.rate <= 0 || now() < s.startsAt) return false;
  thread_local unsigned state = s.seed ^ static_cast<unsigned>(gettid()) * 2654435761u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return (state % 1000000) < s.rate * 1000000;
}

void note(const char* call, int error, const char* what) {
  const Settings& s = settings();
  if (!s.log) return;
  static auto realOpen = real<int (*)(const char*, int, ...)>("open");
  static auto realWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
  static auto realClose = real<int (*)(int)>("close");
  char line[512];
  int n = std::snprintf(line, sizeof line, "%s %s %s\n", call, error ? strerrorname_np(error) : "short", what ? what : "");
  int fd = realOpen(s.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  realWrite(fd, line, static_cast<size_t>(std::min(n, static_cast<int>(sizeof line) - 1)));
  realClose(fd);
}

bool isTracked(int fd) { return fd >= 0 && fd < kMaxFd && tracked[fd].load(std::memory_order_relaxed); }
void track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxFd) tracked[fd].store(on, std::memory_order_relaxed);
}

int failWith(const char* call, int error, const char* what) {
  note(call, error, what);
  errno = error;
  return -1;
}

// Opening fails (ENOSPC when it would create the file), or the file is opened and its
// descriptor remembered when it lies under the faulted folder.
template <class Open>
int faultyOpen(const char* path, int flags, Open open) {
  bool under = covers(path);
  if (under && strikes()) return failWith("open", (flags & O_CREAT) ? ENOSPC : EIO, path);
  int fd = open();
  if (fd >= 0 && under) track(fd, true);
  return fd;
}

// Writes fail, or write half of what was asked.
template <class Write>
ssize_t faultyWrite(const char* call, int fd, size_t size, Write write) {
  if (isTracked(fd) && strikes()) {
    static std::atomic<unsigned> turn{0};
    switch (turn++ % 3) {
      case 0:
        return failWith(call, EIO, nullptr);
      case 1:
        return failWith(call, ENOSPC, nullptr);
      default:
        if (size > 1) {
          note(call, 0, nullptr);
          return write(size / 2);
        }
    }
  }
  return write(size);
}

}  // namespace

extern "C" {

// The mode argument of an open call that creates a file.
#define HALYX_READ_MODE(flags)                  \
  mode_t mode = 0;                              \
  if ((flags) & (O_CREAT | O_TMPFILE)) {        \
    va_list ap;                                 \
    va_start(ap, flags);                        \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                                 \
  }

int open(const char* path, int flags, ...) {
  HALYX_READ_MODE(flags)
  static auto next = real<int (*)(const char*, int, ...)>("open");
  return faultyOpen(path, flags, [&] { return next(path, flags, mode); });
}
int open64(const char* path, int flags, ...) {
  HALYX_READ_MODE(flags)
  static auto next = real<int (*)(const char*, int, ...)>("open64");
  return faultyOpen(path, flags, [&] { return next(path, flags, mode); });
}
int openat(int dir, const char* path, int flags, ...) {
  HALYX_READ_MODE(flags)
  static auto next = real<int (*)(int, const char*, int, ...)>("openat");
  return faultyOpen(path, flags, [&] { return next(dir, path, flags, mode); });
}
int openat64(int dir, const char* path, int flags, ...) {
  HALYX_READ_MODE(flags)
  static auto next = real<int (*)(int, const char*, int, ...)>("openat64");
  return faultyOpen(path, flags, [&] { return next(dir, path, flags, mode); });
}

int close(int fd) {
  track(fd, false);
  static auto next = real<int (*)(int)>("close");
  return next(fd);
}

ssize_t write(int fd, const void* buf, size_t size) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  return faultyWrite("write", fd, size, [&](size_t n) { return next(fd, buf, n); });
}
ssize_t pwrite(int fd, const void* buf, size_t size, off_t at) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return faultyWrite("write", fd, size, [&](size_t n) { return next(fd, buf, n, at); });
}
ssize_t pwrite64(int fd, const void* buf, size_t size, off64_t at) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return faultyWrite("write", fd, size, [&](size_t n) { return next(fd, buf, n, at); });
}
ssize_t writev(int fd, const iovec* parts, int count) {
  static auto next = real<ssize_t (*)(int, const iovec*, int)>("writev");
  if (isTracked(fd) && strikes()) return failWith("write", EIO, nullptr);
  return next(fd, parts, count);
}

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  if (isTracked(fd) && strikes()) return failWith("fsync", EIO, nullptr);
  return next(fd);
}
int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  if (isTracked(fd) && strikes()) return failWith("fsync", EIO, nullptr);
  return next(fd);
}

int rename(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  if ((covers(from) || covers(to)) && strikes()) return failWith("rename", EIO, to);
  return next(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  if ((covers(from) || covers(to)) && strikes()) return failWith("rename", EIO, to);
  return next(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if ((covers(from) || covers(to)) && strikes()) return failWith("rename", EIO, to);
  return next(fromDir, from, toDir, to, flags);
}

}  // extern "C"
