// Where formatted records go: standard error, or a log file rotated by size whose old
// files are compressed and pruned in the background.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace halyx::logger {

// A record already laid out as text; basename selects the log file of a rotating sink.
struct PendingRecord {
  std::string basename;
  std::string bytes;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Whether records are routed by their "basename" attribute (which is then not written).
  virtual bool usesBasename() const = 0;
  // Writes a batch of records in order and returns how many it took: a sink that is replaced
  // while writing (by the error reporter) leaves the rest to its successor. Called from the log
  // writer thread only.
  virtual size_t emit(std::span<const PendingRecord> batch) = 0;
  virtual void close() {}
};

class StderrHandler final : public Handler {
 public:
  bool usesBasename() const override { return false; }
  size_t emit(std::span<const PendingRecord> batch) override;
};

class Housekeeper;

class RotatedHandler final : public Handler {
 public:
  static constexpr int64_t kDefaultSplit = 10 * 1024 * 1024;  // rotate at 10 MiB
  static constexpr int64_t kDefaultKeep = 10;                 // at most 9 archives beside the live file

  static Result<std::shared_ptr<RotatedHandler>> create(const std::string& dir, int64_t split, int64_t keep);
  ~RotatedHandler() override;

  bool usesBasename() const override { return true; }
  size_t emit(std::span<const PendingRecord> batch) override;
  // Ends the housekeeping task and closes every open log file. Safe from any thread while the
  // writer emits: the error reporter may replace the sink from the housekeeping thread.
  void close() override;

  const std::string& dir() const { return dir_; }

 private:
  struct OpenFile {
    int fd = -1;
    std::string path;
    int64_t size = 0;
    std::vector<std::string_view> pending;  // records of this batch not yet written
  };

  RotatedHandler(std::string dir, int64_t split, int64_t keep);
  OpenFile* fileFor(const std::string& basename);
  void writePending(OpenFile& f);
  void rotate(const std::string& basename);

  std::string dir_;
  int64_t split_;
  // Guards the open files against a close while a batch is written. Recursive: a failure met
  // while writing may close this sink from within emit, on the same thread.
  std::recursive_mutex mutex_;
  std::thread::id emitting_;  // the thread inside emit, if any
  std::map<std::string, OpenFile> files_;
  std::shared_ptr<Housekeeper> housekeeper_;
  bool closed_ = false;
};

// Compresses rotated files with gzip and keeps fewer than `keep` archives per log file.
class Housekeeper : public std::enable_shared_from_this<Housekeeper> {
 public:
  explicit Housekeeper(int64_t keep) : keep_(keep) {}
  void start();
  void enqueue(std::string path);
  // Ends the task after the files queued; `wait` for it to end, or let it finish on its own.
  void stop(bool wait = true);
  // Compresses the rotated files of one log path and prunes its archives.
  void process(const std::string& path);

 private:
  void run();

  int64_t keep_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace halyx::logger
