/*
 * Tells its owner when neither PostgreSQL nor NATS has been reachable for a set time, and when
 * either is back. One thread probes PostgreSQL and stamps its last answer; the other compares that
 * stamp and the NATS state in rounds, so a hanging database call cannot delay the decision. The
 * mutex guards only quit_ and is released during the calls.
 */
#include "app/cut_off_watch.hpp"

#include <optional>

#include "platform/thread_name.hpp"

namespace halyx {

namespace {
using Clock = std::chrono::steady_clock;
}

// Starting counts as an answer, so the first probe has time to finish.
CutOffWatch::CutOffWatch(CutOffSources sources)
    : sources_(std::move(sources)), pgAnsweredAt_(Clock::now().time_since_epoch().count()) {
  prober_ = std::thread([this] {
    platform::nameThisThread("cutoff-probe");
    probe();
  });
  decider_ = std::thread([this] {
    platform::nameThisThread("cutoff-watch");
    decide();
  });
}

CutOffWatch::~CutOffWatch() {
  {
    std::lock_guard lk(m_);
    quit_ = true;
  }
  wake_.notify_all();
  decider_.join();
  // A PostgreSQL call under way ends within the connection's own time-outs.
  prober_.join();
}

// Called and left with lk held; true after a full pause, false once quitting.
bool CutOffWatch::waitRound(std::unique_lock<std::mutex>& lk) {
  wake_.wait_for(lk, kCutOffCheckEvery, [this] { return quit_; });
  return !quit_;
}

void CutOffWatch::probe() {
  std::unique_lock lk(m_);
  while (!quit_) {
    lk.unlock();
    // A refusal counts at once; a call that hangs counts once its last answer is stale.
    pgAnsweredAt_ = sources_.pgAnswers() ? Clock::now().time_since_epoch().count() : 0;
    lk.lock();
    if (!waitRound(lk)) return;
  }
}

void CutOffWatch::decide() {
  std::optional<Clock::time_point> unreachableSince;
  std::unique_lock lk(m_);
  while (waitRound(lk)) {
    lk.unlock();
    auto now = Clock::now();
    bool pgUp = now - Clock::time_point(Clock::duration(pgAnsweredAt_.load())) <= kCutOffAnswerFresh;
    // NATS is asked only when PostgreSQL's answer is stale.
    bool reachable = pgUp || sources_.natsConnected();
    if (reachable) {
      unreachableSince.reset();
      if (cutOff_.exchange(false)) sources_.onChange(false);
    } else {
      // Set in the first failed round and kept, so the time runs from there; one good round clears
      // it. The exchange on cutOff_ makes onChange run once per change, not once per round.
      if (!unreachableSince) unreachableSince = now;
      if (now - *unreachableSince >= sources_.after && !cutOff_.exchange(true)) sources_.onChange(true);
    }
    lk.lock();
  }
}

}  // namespace halyx
