#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace halyx {
namespace {

// Pieces written through a pipe that takes a page at a time, read slowly, while a timer signal
// keeps interrupting the blocked writer: calls end early, in the middle of a piece or before any
// byte, more pieces come than one call takes, and empty pieces are among them. What comes out is
// every piece, whole and in order.
TEST(FdIoTest, PiecesGoOutWholeAndInOrderThroughShortWrites) {
  std::vector<std::string> texts;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    texts.push_back(i % 7 == 0 ? "" : std::string(static_cast<size_t>(i % 300) + 1, static_cast<char>('a' + i % 26)));
    expected += texts.back();
  }
  std::vector<std::string_view> pieces(texts.begin(), texts.end());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string received;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      received.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  struct sigaction interrupting {}, previous {};
  interrupting.sa_handler = [](int) {};  // no SA_RESTART: a blocked write returns what it wrote
  ::sigaction(SIGALRM, &interrupting, &previous);
  itimerval every{{0, 200}, {0, 200}}, off{};
  ::setitimer(ITIMER_REAL, &every, nullptr);
  int result = fdio::writeAll(fds[1], pieces);
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(result, 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(FdIoTest, FailedWriteReportsItsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::string_view pieces[] = {"one", "two"};
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(fdio::writeAll(fds[1], pieces), EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace halyx
