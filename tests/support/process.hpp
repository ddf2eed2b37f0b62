// Test support: runs a program in a directory with its output captured, and a temporary
// directory that removes itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halyx::testing {

// Whether this run starts every server as a one-node cluster (recording through a NATS stream).
bool onOneNodeClusters();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

class Process {
 public:
  // Starts program with args in dir; standard output and error go to files in dir. With
  // `oneCpu`, the program may run on one CPU only (the server then runs a single I/O thread).
  Process(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir,
          bool oneCpu = false);
  ~Process();

  void signal(int sig) const;
  pid_t pid() const { return pid_; }
  // The exit status, or nullopt when the process is still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains the text (or the process ended / timeout passed).
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outFile_, errFile_;
};

// A TCP port that was free a moment ago.
int freePort();

// One of our tools serving on a free port for a test.
class ToolService {
 public:
  int port() const { return port_; }
  const std::string& failure() const { return failure_; }

 protected:
  // Starts the program and waits until it serves; false, with the reason in failure(), if not.
  bool serve(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir);

  int port_ = freePort();
  std::unique_ptr<Process> process_;
  std::string failure_;
};

// Polls the condition until it holds (true) or the time is up (false): for effects that come
// from another process or thread, never a fixed sleep.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Whether the server's log (logs/log in dir, written by a background thread) gets the text.
bool logGets(const TempDir& dir, const std::string& text);

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::filesystem::path& p);

}  // namespace halyx::testing
