#include "platform/open_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace halyx::platform {
namespace {

// The size of this process's descriptor table, as the kernel reports it.
long descriptorTableSize() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// The table is made large enough at once, and stays so, without a descriptor left open: opening
// that many descriptors later grows nothing (growing it is what stalls accept()).
TEST(OpenFilesTest, ReservesTheDescriptorTableWithinTheLimit) {
  long limit = raiseOpenFileLimit();
  long lowest = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  ::close(static_cast<int>(lowest));

  long wanted = limit > 0 ? std::min(limit, 4096L) : 4096L;
  EXPECT_EQ(reserveDescriptorTable(limit, wanted), wanted);
  EXPECT_GE(descriptorTableSize(), wanted);
  // Nothing stays open: the next descriptor is the lowest free one, as before.
  int next = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(next, lowest);
  ::close(next);

  // Never past the limit, nor past the cap.
  if (limit > 0) EXPECT_LE(reserveDescriptorTable(limit, limit + 1000), limit);
  EXPECT_LE(reserveDescriptorTable(-1, kReservedDescriptors * 4), kReservedDescriptors);
}

}  // namespace
}  // namespace halyx::platform
