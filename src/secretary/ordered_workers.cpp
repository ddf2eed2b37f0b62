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
  {
    std::lock_guard lk(countMutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (auto& lane : lanes_) {
    {
      std::lock_guard lk(lane->m);
      lane->tasks.clear();
      lane->tasks.push_back(nullptr);  // the stop mark
    }
    lane->wake.notify_one();
  }
  for (auto& lane : lanes_) lane->thread.join();
}

bool OrderedWorkers::post(size_t key, Task task) {
  Lane& lane = *lanes_[key % lanes_.size()];
  bool waited = false;
  std::unique_lock lk(lane.m);
  while (lane.tasks.size() >= perLaneLimit_) {
    waited = true;
    lk.unlock();
    {
      std::unique_lock ck(countMutex_);
      if (stopping_) return false;
      room_.wait_for(ck, std::chrono::milliseconds(50));
    }
    lk.lock();
  }
  {
    std::lock_guard ck(countMutex_);
    ++pending_;
  }
  lane.tasks.push_back(std::move(task));
  lk.unlock();
  lane.wake.notify_one();
  return !waited;
}

void OrderedWorkers::run(Lane& lane, int niceness) {
  setThreadNiceness(niceness);
  for (;;) {
    Task task;
    {
      std::unique_lock lk(lane.m);
      lane.wake.wait(lk, [&] { return !lane.tasks.empty(); });
      task = std::move(lane.tasks.front());
      if (!task) return;
      lane.tasks.pop_front();
    }
    task();
    finished();
  }
}

void OrderedWorkers::finished() {
  {
    std::lock_guard ck(countMutex_);
    --pending_;
  }
  room_.notify_all();
}

bool OrderedWorkers::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock ck(countMutex_);
  return room_.wait_until(ck, deadline, [&] { return pending_ == 0; });
}

size_t OrderedWorkers::pending() const {
  std::lock_guard ck(countMutex_);
  return pending_;
}

}  // namespace halyx::secretary
