/*
 * Moves the calling thread alone into a network namespace, by opening its handle under /run/netns
 * and calling setns.
 */
#include "support/netns_thread.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace halyx::testing {

bool enterNetns(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

}  // namespace halyx::testing
