// The write-ahead journal of the recording threads. Session files are appended to in place;
// before a batch's appends are made, the journal gets one record of each (where it goes, the bytes
// it writes, a few bytes of the file before it) in one write and one flush, whatever the number of
// files, shared with the batches of the other threads handed over meanwhile (group commit: a
// thread that finds no flush under way writes everything handed over so far, and wakes the
// others; while several threads record, at most one flush every spacing). The session files
// themselves are flushed only at a checkpoint: when the journal has grown past its bound or
// touched many files, and when it closes, one flush of the file system writes them all and the
// journal is emptied. At start-up, before anything is recorded, whatever the journal holds is
// redone (an append a crash tore, or one a power loss took, written again) and it is removed.
//
// The journal's file is written ahead with zeros, a step at a time, so that most flushes write
// into blocks the file already has: the flush of an append that grows a file also allocates its
// blocks and commits the file system's own journal, which costs several times more. Zeros end the
// records as a torn one does.
//
// A file replaced or removed by anything else first has its records retired (a record in the
// journal that ends them), so that a redo never writes into another version of the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace halyx::storage {

class AppendJournal {
 public:
  struct Write {
    const std::string* path;
    int64_t offset;           // where the bytes go; 0 for a file created by them
    std::string_view anchor;  // the file's bytes just before `offset`
    std::string_view bytes;   // the new end of the file
  };
  // Journals past either bound are checkpointed.
  static constexpr int64_t kCheckpointBytes = 64 << 20;
  static constexpr size_t kCheckpointFiles = 4096;
  // How far ahead of its records the file is written with zeros.
  static constexpr int64_t kZeroedAhead = 1 << 20;
  // The least time between two flushes while several threads record (batches handed over
  // meanwhile share the next), unless told otherwise.
  static constexpr std::chrono::microseconds kFlushSpacing{10000};
  // How long flushes stay spaced after one was shared by several threads' batches.
  static constexpr std::chrono::seconds kSharedFor{1};

  // The flush a batch's records went out in: its number, and how many batches shared it.
  struct Flush {
    uint64_t number = 0;
    size_t batches = 0;
  };

  explicit AppendJournal(std::string path, std::chrono::microseconds spacing = kFlushSpacing)
      : path_(std::move(path)), spacing_(spacing) {}
  ~AppendJournal();  // checkpoints
  AppendJournal(const AppendJournal&) = delete;
  AppendJournal& operator=(const AppendJournal&) = delete;

  // Makes the records of the writes durable, before any of them is made. On failure the journal is
  // as it was and none of them may be made. On success the caller makes them and then calls
  // made(): a checkpoint waits for that. `flushed`, when given, is told which flush it was (even a
  // failed one), so that work following the flush can be grouped as the flush was.
  Status record(const std::vector<Write>& writes, Flush* flushed = nullptr);
  void made();
  // For a file about to be replaced or removed other than by these records (its lock held): the
  // file is flushed as it is and its records are never redone.
  void retire(const std::string& path);
  // Checkpoints when the journal is past its bounds.
  void checkpointIfDue();
  // Flushes every file written since the last checkpoint (the file system's, in one call) and
  // empties the journal; a flush that fails keeps the journal.
  void checkpoint();

 private:
  Status append(const std::string& bytes);
  // Makes the file's zeroed part reach past `end`, when the disk has room for it.
  void zeroAhead(int64_t end);
  void checkpointLocked();

  struct Request {
    const std::vector<Write>* writes;
    std::string bytes;
    Status status;
    Flush flush;
    bool done = false;
  };
  void flush(std::vector<Request*>& taken);

  const std::string path_;
  const std::chrono::microseconds spacing_;
  std::mutex queueMutex_;  // guards the queue, flushing_, lastFlush_ and inFlight_
  std::condition_variable changed_;
  std::vector<Request*> queue_;
  bool flushing_ = false;
  std::chrono::steady_clock::time_point lastFlush_;
  std::chrono::steady_clock::time_point sharedUntil_;  // flushes are spaced until then
  uint64_t flushes_ = 0;
  int inFlight_ = 0;  // recorded batches whose writes are not made yet
  std::mutex m_;      // guards the file and the sets below
  int fd_ = -1;
  int64_t size_ = 0;     // the records' bytes
  int64_t zeroedTo_ = 0;  // the file's length: zeros from size_ on
  std::unordered_set<std::string> touched_;  // files with records since the last checkpoint
};

// Redoes what the journals in `dir` (every file in it) hold, flushes the files it wrote, and
// removes the journals. Returns how many files were written again.
size_t recoverJournals(const std::string& dir);

}  // namespace halyx::storage
