// Starts the real halyx binary in a temporary directory and talks to it over sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace halyx::testing {
namespace {

using ::testing::HasSubstr;

// Runs the built server as a child process in a fresh temporary directory and judges it from
// outside, by its replies, exit code, output streams and the files it leaves. A test builds
// configuration text around the fixture's port, start() writes it and launches the process, and
// the test then waits for the port or the exit before it reads what was printed or logged. The
// fixture holds a single process, so tests that need two, or another command line, create their
// own.
class ServeTest : public ::testing::Test {
 protected:
  // Starts `halyx -c halyx.yaml serve` with the given configuration text and waits for the port.
  Process& start(const std::string& yaml) {
    dir.write("halyx.yaml", yaml);
    // Replaces any earlier process object, so a reference from a previous start() dangles after a
    // second call.
    proc = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml", "serve"}, dir.path());
    return *proc;
  }
  // Ends in a newline so that a test can append further YAML keys, as the log directory test does.
  std::string config() const { return "port: " + std::to_string(port) + "\n"; }

  TempDir dir;
  int port = freePort();
  // Declared after dir and therefore destroyed before it: the process object goes first, then the
  // directory it was started in.
  std::unique_ptr<Process> proc;
};

TEST_F(ServeTest, HealthAnswersAnyMethodAndSigtermStopsCleanly) {
  Process& p = start(config());
  ASSERT_TRUE(waitForPort(port)) << p.err();
  // Compares the whole of standard output, so one extra line fails the test.
  EXPECT_EQ(p.out(), "Starting server on :" + std::to_string(port) + "\nChannel config directory: " +
                         (dir.path() / "cfg/channels").string() + "\n");

  for (const char* method : {"GET", "POST"}) {
    std::string res = httpRequest(port, method, "/health", method == std::string("POST") ? "{\"x\":1}" : "");
    EXPECT_EQ(statusOf(res), 200) << res;
    EXPECT_THAT(res, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_EQ(bodyOf(res), "{\"status\":\"ok\"}\n");
  }
  // Unclean paths are redirected to their clean form.
  std::string moved = httpRequest(port, "GET", "/x/../health");
  EXPECT_EQ(statusOf(moved), 301);
  EXPECT_THAT(moved, HasSubstr("Location: /health\r\n"));

  // Malformed and oversized requests are refused and the server keeps serving.
  EXPECT_EQ(statusOf(rawExchange(port, "NOT A REQUEST\r\n\r\n")), 400);
  // 2 << 20 makes a header value of 2,097,152 bytes, expected to be told apart from the malformed
  // request above by 431 instead of 400.
  EXPECT_EQ(statusOf(rawExchange(port, "GET /health HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n")), 431);
  EXPECT_EQ(statusOf(httpRequest(port, "GET", "/health")), 200);

  p.signal(SIGTERM);
  // The log is read only after the exit, because its last lines are written during shutdown.
  ASSERT_EQ(p.wait(), 0) << p.err();
  std::string log = dir.read("logs/log");
  EXPECT_THAT(log, HasSubstr(": Starting Parlora server on :" + std::to_string(port) + "\n"));
  EXPECT_THAT(log, HasSubstr(": WebSocket endpoint: ws://localhost:" + std::to_string(port) + "/ws\n"));
  EXPECT_THAT(log, HasSubstr(": InitDB: database initialized at data/halyx.db\n"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/halyx.db"));
  EXPECT_THAT(log, HasSubstr(": Received signal terminated, shutting down...\n"));
  EXPECT_THAT(log, HasSubstr(": Closing database connection...\n"));
  EXPECT_THAT(log, HasSubstr(": Cleanup completed\n"));
  EXPECT_THAT(log, HasSubstr(": Server stopped gracefully\n"));
  // A missing line would give npos, the largest position, and could let a comparison pass; the
  // substring checks above catch that case.
  EXPECT_LT(log.find("Closing database connection..."), log.find("Cleanup completed"));
  EXPECT_LT(log.find("Cleanup completed"), log.find("Server stopped gracefully"));
}

TEST_F(ServeTest, UndecodableConfigurationEndsWithErrorLine) {
  Process& p = start("port: abc\n");
  ASSERT_EQ(p.wait(), 1);
  std::string want = "yaml: line 1: cannot decode \"abc\" into port (an integer)";
  // The message is expected twice: once bare, once behind the ERROR prefix.
  EXPECT_EQ(p.err(), want + "\nERROR: " + want + "\n");
  EXPECT_EQ(p.out(), "");
}

TEST_F(ServeTest, PortInUseIsAServerError) {
  Process first(HALYX_BINARY, {"-c", "halyx.yaml"}, dir.path());
  dir.write("halyx.yaml", config());
  ASSERT_TRUE(waitForPort(port));
  // A separate directory gives the second server its own log and database, leaving the port as the
  // only thing in conflict.
  TempDir other;
  other.write("halyx.yaml", config());
  Process second(HALYX_BINARY, {"-c", "halyx.yaml"}, other.path());
  ASSERT_EQ(second.wait(), 1);
  std::string err = "listen tcp :" + std::to_string(port) + ": bind: address already in use";
  EXPECT_EQ(second.err(), "ERROR: " + err + "\n");
  EXPECT_THAT(other.read("logs/log"), HasSubstr(": Server error: " + err + "\n"));
}

TEST_F(ServeTest, DatabaseThatCannotBeOpenedStopsTheStart) {
  // A regular file named data blocks the creation of data/halyx.db beneath it.
  dir.write("data", "a file where the data directory should be");
  Process& p = start(config());
  ASSERT_EQ(p.wait(), 1);
  EXPECT_THAT(p.err(), ::testing::StartsWith("ERROR: failed to init database: "));
  EXPECT_THAT(dir.read("logs/log"), HasSubstr(": Server error: failed to init database: "));
}

TEST_F(ServeTest, UnwritableLogDirectoryLogsToStandardError) {
  // On Linux /sys is a kernel file system where ordinary directories cannot be made, even by root.
  Process& p = start(config() + "logging: {path: /sys/halyx-logs}\n");
  ASSERT_TRUE(waitForPort(port)) << p.err();
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(), 0);
  EXPECT_THAT(p.err(), HasSubstr(": Received signal interrupt, shutting down...\n"));
}

TEST(Version, PrintsTheBuildWithOrWithoutConfiguration) {
  TempDir dir;
  Process bare(HALYX_BINARY, {"version"}, dir.path());
  ASSERT_EQ(bare.wait(), 0);
  EXPECT_EQ(bare.out(), "V62.37fab80\n");
  // The same text makes serve exit with 1, so a result of 0 here shows that version does not
  // depend on a readable configuration.
  dir.write("broken.yaml", "port: abc\n");
  Process withConfig(HALYX_BINARY, {"-c", "broken.yaml", "version"}, dir.path());
  ASSERT_EQ(withConfig.wait(), 0);
  EXPECT_EQ(withConfig.out(), "V62.37fab80\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

}  // namespace
}  // namespace halyx::testing
