/*
 * Runs tasks on fixed threads, each with a queue picked by key. A worker moves tasks into a batch
 * under its lane's mutex, runs them unlocked, calls the batch's end, and only then drops their
 * post times and lowers the pending count that drain waits on. Stopping replaces a queue's content
 * with one empty task, which ends the worker's loop.
 */
#include "secretary/ordered_workers.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/thread_name.hpp"

namespace halyx::secretary {

void setThreadNiceness(int niceness) {
  // On Linux this call accepts a thread id, so only the calling thread's priority changes.
  if (niceness != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness);
}

// A limit of 100 over 8 threads gives 12 tasks per lane; the bounds of 1 prevent a division by
// zero and a lane that is always full.
OrderedWorkers::OrderedWorkers(size_t threads, size_t limit, int niceness, Batching batching)
    : perLaneLimit_(std::max<size_t>(1, limit / std::max<size_t>(1, threads))), batching_(std::move(batching)) {
  batching_.maxBatch = std::max<size_t>(1, batching_.maxBatch);
  threads = std::max<size_t>(1, threads);
  // Every lane exists before the first thread starts, because run reads lanes_ without a lock.
  for (size_t i = 0; i < threads; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (size_t i = 0; i < threads; ++i) lanes_[i]->thread = std::thread([this, i, niceness] {
      platform::nameThisThread("secretary");
      run(i, niceness);
    });
}

void OrderedWorkers::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::vector<std::function<void()>> waiting;
  for (auto& lane : lanes_) {
    {
      std::lock_guard lk(lane->m);
      lane->tasks.clear();
      lane->postedAt.clear();
      lane->tasks.push_back(nullptr);  // the stop mark
      lane->stopping = true;
      for (auto& w : lane->waiting) waiting.push_back(std::move(w));
      lane->waiting.clear();
    }
    lane->wake.notify_one();
  }
  for (auto& lane : lanes_) lane->thread.join();
  // Called with no lane mutex held, so a callback may take one itself.
  for (auto& ready : waiting) ready();
}

bool OrderedWorkers::post(size_t key, Task task) {
  Lane& lane = laneOf(key);
  {
    std::lock_guard ck(countMutex_);
    // Counted before the worker can see the task; otherwise it could finish first and take the
    // unsigned count below zero.
    ++pending_;
  }
  bool full, wake;
  {
    std::lock_guard lk(lane.m);
    lane.tasks.push_back(std::move(task));
    lane.postedAt.push_back(std::chrono::steady_clock::now());
    // Measured after the push: with a limit of 12 the twelfth task is queued and reported as full.
    full = lane.tasks.size() >= perLaneLimit_;
    // A worker gathering a batch is not woken for each task, only once there is a batch's worth.
    wake = lane.idle || lane.tasks.size() >= batching_.maxBatch;
  }
  if (wake) lane.wake.notify_one();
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

bool OrderedWorkers::take(Lane& lane, std::vector<Task>& batch) {
  while (!lane.tasks.empty() && batch.size() < batching_.maxBatch) {
    Task task = std::move(lane.tasks.front());
    lane.tasks.pop_front();
    // Tasks already in the batch stay there, and run still executes them before its loop ends.
    if (!task) return false;
    batch.push_back(std::move(task));
  }
  return true;
}

void OrderedWorkers::run(size_t index, int niceness) {
  setThreadNiceness(niceness);
  Lane& lane = *lanes_[index];
  std::vector<Task> batch;
  for (bool running = true; running;) {
    std::vector<std::function<void()>> ready;
    {
      std::unique_lock lk(lane.m);
      lane.idle = true;
      lane.wake.wait(lk, [&] { return !lane.tasks.empty(); });
      lane.idle = false;
      running = take(lane, batch);
      // A batch short of its bound has emptied the queue, so this waits for new tasks only; a full
      // batch or a stop mark skips it.
      if (running && batching_.gather.count() > 0 && batch.size() < batching_.maxBatch) {
        lane.wake.wait_for(lk, batching_.gather, [&] {
          return lane.stopping || batch.size() + lane.tasks.size() >= batching_.maxBatch;
        });
        running = take(lane, batch);
      }
      if (!lane.waiting.empty() && lane.tasks.size() < perLaneLimit_) ready.swap(lane.waiting);
    }
    // Called after the mutex is released, since a callback may post to this same lane.
    for (auto& r : ready) r();
    if (batch.empty()) continue;
    for (auto& task : batch) task();
    if (batching_.end) batching_.end(index);
    {
      std::lock_guard lk(lane.m);
      // Tasks leave in posting order, so the batch's times are the front ones; stop may have
      // cleared them meanwhile, hence the smaller of the two sizes.
      lane.postedAt.erase(lane.postedAt.begin(),
                          lane.postedAt.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), lane.postedAt.size())));
    }
    // Comes after the batch's end, so drain also waits for the work completed there.
    finished(batch.size());
    batch.clear();
  }
}

void OrderedWorkers::finished(size_t tasks) {
  {
    std::lock_guard ck(countMutex_);
    pending_ -= tasks;
  }
  progress_.notify_all();
}

bool OrderedWorkers::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock ck(countMutex_);
  return progress_.wait_until(ck, deadline, [&] { return pending_ == 0; });
}

std::optional<std::chrono::steady_clock::time_point> OrderedWorkers::oldestPending() const {
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const auto& lane : lanes_) {
    std::lock_guard lk(lane->m);
    // Times are taken under the lane's mutex as tasks are pushed, so the front one is the lane's
    // oldest.
    if (!lane->postedAt.empty() && (!oldest || lane->postedAt.front() < *oldest)) oldest = lane->postedAt.front();
  }
  return oldest;
}

size_t OrderedWorkers::pending() const {
  std::lock_guard ck(countMutex_);
  return pending_;
}

}  // namespace halyx::secretary
