#include "platform/open_files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace halyx::platform {

long raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

long reserveDescriptorTable(long limit, long count) {
  count = std::min(count, kReservedDescriptors);
  if (limit > 0) count = std::min(count, limit);
  if (count <= 1) return 0;
  // Duplicating a descriptor onto the highest number wanted makes the kernel size the table for
  // it; the duplicate is closed at once, the table stays.
  int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return 0;
  int high = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  ::close(any);
  if (high < 0) return 0;
  ::close(high);
  return count;
}

}  // namespace halyx::platform
