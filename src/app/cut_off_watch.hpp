// Whether this cluster node, with sessions in PostgreSQL, can still reach what its clients' data
// lives in. A node that reaches neither NATS nor PostgreSQL for a while closes its clients with
// 1012 so they move to a node that can, and accepts none until it reaches either again. One
// that loses only NATS keeps serving its own members.
//
// Two threads of its own, never an I/O thread: one asks PostgreSQL every half second (a call
// that hangs holds only that thread), the other decides from when PostgreSQL last answered and
// whether the NATS connection is up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace halyx {

struct CutOffSources {
  std::function<bool()> natsConnected;
  std::function<bool()> pgAnswers;      // blocks; run on the watch's own thread
  std::function<void(bool cutOff)> onChange;  // on the deciding thread, once per change
  std::chrono::milliseconds after{5000};
};

// How often PostgreSQL is asked and the state decided; PostgreSQL counts as reachable while its
// last answer is at most kCutOffAnswerFresh old.
inline constexpr auto kCutOffCheckEvery = std::chrono::milliseconds(500);
inline constexpr auto kCutOffAnswerFresh = std::chrono::milliseconds(1500);

class CutOffWatch {
 public:
  explicit CutOffWatch(CutOffSources sources);
  ~CutOffWatch();
  bool cutOff() const { return cutOff_; }

 private:
  void probe();
  void decide();
  // Sleeps until the next round; false once the watch stops.
  bool waitRound(std::unique_lock<std::mutex>& lk);

  CutOffSources sources_;
  std::atomic<std::chrono::steady_clock::rep> pgAnsweredAt_;
  std::atomic<bool> cutOff_{false};
  std::mutex m_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread prober_;
  std::thread decider_;
};

}  // namespace halyx
