#include "foundation/logger/writer.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <thread>
#include <vector>

#include "foundation/logger/log.hpp"
#include "foundation/logger/record.hpp"
#include "platform/fd_io.hpp"
#include "platform/stacktrace.hpp"
#include "platform/thread_name.hpp"

namespace halyx::logger {
namespace {

// Callers wait when this many bytes are queued, so a stuck disk cannot eat all memory.
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// How long the writer lets records gather before writing, unless this much is queued already.
constexpr auto kBatchWindow = std::chrono::milliseconds(10);
constexpr size_t kPromptBatchBytes = 1024 * 1024;
// Written records' buffers go back to the callers for their next records instead of to the
// allocator (which would free them on the writer thread and allocate anew on the callers'):
// at most this many, each no larger than kLargestKeptBuffer.
constexpr size_t kKeptBuffers = 1024;
constexpr size_t kLargestKeptBuffer = 16 * 1024;

class LogWriter {
 public:
  LogWriter()
      : thread_([this] {
          platform::nameThisThread("log-writer");
          run();
        }) {}

  // Queues the record; returns an empty buffer for the caller's next one (may have no capacity).
  std::string submit(PendingRecord r) {
    std::unique_lock lk(m_);
    space_.wait(lk, [&] { return queuedBytes_ < kMaxQueuedBytes || std::this_thread::get_id() == thread_.get_id(); });
    queuedBytes_ += r.bytes.size();
    queue_.push_back(std::move(r));
    ++submitted_;
    // Only the first record of a batch wakes the writer; the rest ride along.
    if (queue_.size() == 1) wake_.notify_one();
    std::string next;
    if (!kept_.empty()) {
      next = std::move(kept_.back());
      kept_.pop_back();
    }
    return next;
  }

  // Queues the records in one hand-over and refills `spare` with as many emptied buffers.
  void submitAll(std::vector<PendingRecord>& records, std::vector<std::string>& spare) {
    if (records.empty()) return;
    size_t bytes = 0;
    for (const auto& r : records) bytes += r.bytes.size();
    std::unique_lock lk(m_);
    space_.wait(lk, [&] { return queuedBytes_ < kMaxQueuedBytes || std::this_thread::get_id() == thread_.get_id(); });
    bool wasEmpty = queue_.empty();
    queuedBytes_ += bytes;
    for (auto& r : records) queue_.push_back(std::move(r));
    submitted_ += records.size();
    if (wasEmpty) wake_.notify_one();
    for (size_t k = 0; k < records.size() && !kept_.empty(); ++k) {
      spare.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
    lk.unlock();
    records.clear();
  }

  void flush() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lk(m_);
    uint64_t target = submitted_;
    flushWanted_ = true;
    drained_.wait(lk, [&] { return written_ >= target; });
    flushWanted_ = false;
  }

  std::shared_ptr<Handler> sink() {
    std::lock_guard lk(sinkMutex_);
    return sink_;
  }

  void setSink(std::shared_ptr<Handler> s) {
    std::shared_ptr<Handler> old;
    {
      std::lock_guard lk(sinkMutex_);
      old = std::exchange(sink_, std::move(s));
      usesBasename_ = sink_ && sink_->usesBasename();
    }
    if (old && old != sink()) old->close();
  }

  bool usesBasename() const { return usesBasename_.load(std::memory_order_relaxed); }

 private:
  // Hands the batch to the current sink; what a replaced sink left goes to its successor.
  void emitAll(std::span<const PendingRecord> batch) {
    StderrHandler direct;
    while (!batch.empty()) {
      std::shared_ptr<Handler> s = sink();
      size_t taken = (s ? s.get() : &direct)->emit(batch);
      if (taken == 0 && s == sink()) taken = direct.emit(batch);  // a closed sink still installed
      batch = batch.subspan(taken);
    }
  }

  void run() {
    std::vector<PendingRecord> batch;
    for (;;) {
      {
        std::unique_lock lk(m_);
        wake_.wait(lk, [&] { return !queue_.empty(); });
        // Records that come close together are written together: fewer wake-ups and writes
        // while the server is busy, and at most this much delay for a single record.
        if (!flushWanted_ && queuedBytes_ < kPromptBatchBytes) {
          lk.unlock();
          std::this_thread::sleep_for(kBatchWindow);
          lk.lock();
        }
        batch.swap(queue_);
        queuedBytes_ = 0;
        space_.notify_all();
      }
      emitAll(batch);
      {
        std::lock_guard lk(m_);
        written_ += batch.size();
        drained_.notify_all();
        for (auto& r : batch) {
          if (kept_.size() >= kKeptBuffers) break;
          if (r.bytes.capacity() > kLargestKeptBuffer) continue;
          r.bytes.clear();
          kept_.push_back(std::move(r.bytes));
        }
      }
      batch.clear();
    }
  }

  std::mutex m_;
  std::condition_variable wake_, space_, drained_;
  std::vector<PendingRecord> queue_;
  std::vector<std::string> kept_;  // emptied buffers of written records
  size_t queuedBytes_ = 0;
  uint64_t submitted_ = 0, written_ = 0;
  bool flushWanted_ = false;

  std::mutex sinkMutex_;
  std::shared_ptr<Handler> sink_;
  std::atomic<bool> usesBasename_{false};

  std::thread thread_;
};

LogWriter& writer() {
  // Never destroyed: log calls may come from any thread until the process ends; what is
  // queued is written by the exit hook below.
  static LogWriter* w = [] {
    auto* lw = new LogWriter();
    // Not FlushLogs: at exit no Burst is open, and this thread's held records are destroyed.
    std::atexit([] { writer().flush(); });
    return lw;
  }();
  return *w;
}

std::atomic<int> gDefaultTrace{0};

}  // namespace

std::string submitRecord(PendingRecord record) { return writer().submit(std::move(record)); }
bool sinkUsesBasename() { return writer().usesBasename(); }
void installSink(std::shared_ptr<Handler> sink) { writer().setSink(std::move(sink)); }
std::shared_ptr<Handler> currentSink() { return writer().sink(); }

namespace {

// The records of this thread's open Burst, and the buffers it lays its records out in.
struct HeldRecords {
  int depth = 0;
  text::SysTime when{};
  std::string prefix;  // "- " time stamp ": ", made for the first record
  std::vector<PendingRecord> records;
  std::vector<std::string> spare;

  void handOver() { writer().submitAll(records, spare); }
};

// How many emptied buffers a thread keeps between bursts: a broadcast to a thousand members logs
// two records for each, and buffers that went round once are sized for the next.
constexpr size_t kSpareBuffersPerThread = kKeptBuffers;

HeldRecords& held() {
  thread_local HeldRecords h;
  return h;
}

}  // namespace

Burst::Burst() {
  HeldRecords& h = held();
  if (h.depth++ > 0) return;
  h.when = std::chrono::system_clock::now();
  h.prefix.clear();
}

Burst::~Burst() {
  HeldRecords& h = held();
  if (--h.depth > 0) return;
  h.handOver();
  if (h.spare.size() > kSpareBuffersPerThread) h.spare.resize(kSpareBuffersPerThread);
}

void FlushLogs() {
  held().handOver();
  writer().flush();
}

int defaultTraceLevel() { return gDefaultTrace.load(std::memory_order_relaxed); }
void setDefaultTraceLevel(int level) { gDefaultTrace.store(level > 2 ? 2 : level, std::memory_order_relaxed); }

bool reportLogError(const std::optional<Error>& err) {
  if (!err) return false;
  fdio::writeAll(STDERR_FILENO, "ERROR: vesk: " + err->message() + "\n");
  if (err->isPermission()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    auto fallback = RotatedHandler::create(dir, 0, 0);
    installSink(fallback ? std::shared_ptr<Handler>(*fallback) : nullptr);
    return true;
  }
  std::string stack;
  for (const auto& frame : stacktrace::capture({"/foundation/logger/"})) stack += "   " + frame + "\n";
  fdio::writeAll(STDERR_FILENO, stack);
  return true;
}

void logValues(std::string_view msg, std::span<const LogValue> args) {
  HeldRecords& h = held();
  const bool holding = h.depth > 0;
  // The buffer a written record left behind, kept by this thread for its next record.
  thread_local std::string spare;
  PendingRecord plain;
  if (holding && !h.spare.empty()) {
    plain.bytes = std::move(h.spare.back());
    h.spare.pop_back();
  } else if (!holding) {
    plain.bytes = std::move(spare);
  }
  plain.bytes.clear();
  plain.bytes.reserve(160);
  const text::SysTime when = holding ? h.when : std::chrono::system_clock::now();
  bool laidOut = false;
  if (defaultTraceLevel() == 0) {
    if (holding) {
      if (h.prefix.empty()) {
        h.prefix = "- ";
        text::appendLogStamp(when, h.prefix);
        h.prefix += ": ";
      }
      laidOut = formatPlainRecord(std::string_view(h.prefix), msg, args, plain.bytes);
    } else {
      laidOut = formatPlainRecord(when, msg, args, plain.bytes);
    }
  }
  if (!laidOut) {
    LogItem item = buildItem(msg, args, defaultTraceLevel());
    item.when = when;
    if (sinkUsesBasename()) {
      if (auto it = item.attrs.find("basename"); it != item.attrs.end()) {
        if (auto* l = std::get_if<Line>(&it->second)) plain.basename = l->text;
        item.attrs.erase(it);
      }
    }
    formatRecord(item, plain.bytes);
  }
  if (holding)
    h.records.push_back(std::move(plain));
  else
    spare = submitRecord(std::move(plain));
}

}  // namespace halyx::logger
