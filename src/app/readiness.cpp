/*
 * Runs a loop on its own thread that checks the node's parts in turn and keeps the outcome as a
 * text, empty when all passed. notReadyBecause reads that text from other threads under a mutex
 * that is not held while a part is being tested. Before each part is tried its name and start time
 * are noted, so a reader can tell a hung check from a finished one.
 */
#include "app/readiness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "cluster/node.hpp"
#include "cluster/record_stream.hpp"
#include "platform/fd_io.hpp"
#include "platform/thread_name.hpp"
#include "secretary/secretary.hpp"

namespace halyx {

namespace {

// Writes and removes a small file of this process in the directory. Not flushed: a full or
// failing disk refuses the write itself, and a flush twice a second would compete with the
// recorder's own.
bool writable(const std::string& dir) {
  std::string probe = dir + "/.ready-" + std::to_string(::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fdio::writeAll(fd, "ready\n") == 0;
  // close and unlink stand before `&& ok`, so both run even after a failed write.
  ok = ::close(fd) == 0 && ok;
  return ::unlink(probe.c_str()) == 0 && ok;
}

}  // namespace

Readiness::Readiness(ReadinessSources sources) : sources_(std::move(sources)) {
  thread_ = std::thread([this] {
    platform::nameThisThread("readiness");
    run();
  });
}

Readiness::~Readiness() {
  {
    std::lock_guard lk(m_);
    quit_ = true;
  }
  wake_.notify_all();
  // Waits for the round under way, so destruction can take as long as that check does.
  thread_.join();
}

std::string Readiness::notReadyBecause() const {
  if (stopping_) return "stopping";
  std::lock_guard lk(m_);
  // Tested before checked_ and the last outcome: if the very first database check hangs, the
  // answer after 2 s is "database not answering" instead of "starting".
  if (checkingNow_ && std::chrono::steady_clock::now() - checkingSince_ >= kReadinessCheckHung)
    return std::string(checkingNow_) + " not answering";
  if (!checked_) return "starting";
  return reason_;
}

void Readiness::checking(const char* part) {
  std::lock_guard lk(m_);
  checkingNow_ = part;
  checkingSince_ = std::chrono::steady_clock::now();
}

std::string Readiness::check() {
  checking("database");
  bool answered = sources_.db && sources_.db->isOpen() &&
                  sources_.db->query("SELECT count(*) FROM sqlite_master", {}, [](const sql::Row&) -> Status { return {}; });
  if (!answered) return "database not answering";
  checking("PostgreSQL");
  if (sources_.pg && !sources_.pg->run("SELECT 1")) return "PostgreSQL not answering";
  checking("data directory");
  if (!writable(sources_.dataDir)) return "data directory not writable";
  checking("recording");
  if (sources_.secretary)
    if (auto oldest = sources_.secretary->oldestQueued();
        oldest && std::chrono::steady_clock::now() - *oldest >= kRecordingLagLimit)
      return "recording stalled";
  checking("NATS");
  if ((sources_.node && !sources_.node->connected()) || (sources_.stream && !sources_.stream->connected()))
    return "NATS disconnected";
  if (sources_.stream && !sources_.stream->renewing()) return "partition renewals failing";
  return "";
}

void Readiness::run() {
  std::unique_lock lk(m_);
  while (!quit_) {
    // check() takes this mutex itself through checking(), so holding it here would deadlock.
    lk.unlock();
    std::string reason = check();
    lk.lock();
    reason_ = std::move(reason);
    checked_ = true;
    checkingNow_ = nullptr;
    wake_.wait_for(lk, kReadinessCheckEvery, [this] { return quit_; });
  }
}

}  // namespace halyx
