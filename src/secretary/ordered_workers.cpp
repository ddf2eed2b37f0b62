#include "secretary/ordered_workers.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/thread_name.hpp"

namespace halyx::secretary {

void setThreadNiceness(int niceness) {
  if (niceness != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness);
}

OrderedWorkers::OrderedWorkers(size_t threads, size_t limit, int niceness)
    : perLaneLimit_(std::max<size_t>(1, limit / std::max<size_t>(1, threads))) {
  threads = std::max<size_t>(1, threads);
  for (size_t i = 0; i < threads; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get(), niceness] {
      platform::nameThisThread("secretary");
      run(*l, niceness);
    });
}

OrderedWorkers::~OrderedWorkers() {
  std::vector<std::function<void()>> waiting;
  for (auto& lane : lanes_) {
    {
      std::lock_guard lk(lane->m);
      lane->tasks.clear();
      lane->tasks.push_back(nullptr);  // the stop mark
      for (auto& w : lane->waiting) waiting.push_back(std::move(w));
      lane->waiting.clear();
    }
    lane->wake.notify_one();
  }
  for (auto& lane : lanes_) lane->thread.join();
  for (auto& ready : waiting) ready();
}

bool OrderedWorkers::post(size_t key, Task task) {
  Lane& lane = laneOf(key);
  {
    std::lock_guard ck(countMutex_);
    ++pending_;
  }
  bool full;
  {
    std::lock_guard lk(lane.m);
    lane.tasks.push_back(std::move(task));
    full = lane.tasks.size() >= perLaneLimit_;
  }
  lane.wake.notify_one();
  return !full;
}

void OrderedWorkers::whenRoom(size_t key, std::function<void()> ready) {
  Lane& lane = laneOf(key);
  {
    std::lock_guard lk(lane.m);
    if (lane.tasks.size() >= perLaneLimit_) {
      lane.waiting.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

void OrderedWorkers::run(Lane& lane, int niceness) {
  setThreadNiceness(niceness);
  for (;;) {
    Task task;
    std::vector<std::function<void()>> ready;
    {
      std::unique_lock lk(lane.m);
      lane.wake.wait(lk, [&] { return !lane.tasks.empty(); });
      task = std::move(lane.tasks.front());
      if (!task) return;
      lane.tasks.pop_front();
      if (!lane.waiting.empty() && lane.tasks.size() < perLaneLimit_) ready.swap(lane.waiting);
    }
    for (auto& r : ready) r();
    task();
    finished();
  }
}

void OrderedWorkers::finished() {
  {
    std::lock_guard ck(countMutex_);
    --pending_;
  }
  progress_.notify_all();
}

bool OrderedWorkers::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock ck(countMutex_);
  return progress_.wait_until(ck, deadline, [&] { return pending_ == 0; });
}

size_t OrderedWorkers::pending() const {
  std::lock_guard ck(countMutex_);
  return pending_;
}

}  // namespace halyx::secretary
