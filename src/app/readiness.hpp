// Whether this node can do its job now, for /ready: the databases answer, the data directory
// takes writes, recording keeps up, and on a cluster NATS is connected and this node's
// partition keys are renewed. A thread of its own checks every half second; /ready reads the
// last outcome and so never waits on a disk, the database or NATS on an I/O thread. A check
// that hangs (a database locked for long) shows as that part not answering.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pg/pool.hpp"
#include "storage/db.hpp"

namespace halyx {

namespace secretary {
class Secretary;
}
namespace cluster {
class ClusterNode;
class RecordStream;
}  // namespace cluster

struct ReadinessSources {
  storage::DB db;
  std::shared_ptr<pg::Pool> pg;  // when sessions are kept in PostgreSQL
  std::string dataDir;
  secretary::Secretary* secretary = nullptr;
  cluster::ClusterNode* node = nullptr;      // on a cluster
  cluster::RecordStream* stream = nullptr;   // on a cluster
};

// How old the oldest envelope waiting to be recorded may be before the node is not ready.
inline constexpr auto kRecordingLagLimit = std::chrono::seconds(10);
// How often the parts are checked, and how long one check may take before it counts as hung.
inline constexpr auto kReadinessCheckEvery = std::chrono::milliseconds(500);
inline constexpr auto kReadinessCheckHung = std::chrono::seconds(2);

class Readiness {
 public:
  explicit Readiness(ReadinessSources sources);
  ~Readiness();

  // Empty when ready, else why not ("stopping", "database not answering", ...).
  std::string notReadyBecause() const;
  // From now on the node is not ready: it is stopping.
  void stopping() { stopping_ = true; }

 private:
  void run();
  // The first part that fails, or empty; `checking` names each part as its check begins.
  std::string check();
  void checking(const char* part);

  ReadinessSources sources_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool checked_ = false;                             // a first round has ended
  std::string reason_;                               // of the last round
  const char* checkingNow_ = nullptr;                // the part under check, if any
  std::chrono::steady_clock::time_point checkingSince_;
  std::thread thread_;
};

}  // namespace halyx
