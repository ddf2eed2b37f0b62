// A fixed set of worker threads, each with its own FIFO. Work posted under one key always goes
// to the same worker, so it runs in the order it was posted; different keys run in parallel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halyx::secretary {

// Lowers the calling thread's priority to the nice value (raising it back needs privileges).
void setThreadNiceness(int niceness);

class OrderedWorkers {
 public:
  using Task = std::function<void()>;

  // `limit` bounds the tasks waiting in all queues together; a post beyond it waits for room.
  // The threads run at the given nice value (higher is lower priority).
  OrderedWorkers(size_t threads, size_t limit, int niceness = 0);
  // Stops the workers; tasks still queued are dropped (drain first to keep them).
  ~OrderedWorkers();

  // Queues the task on the worker of `key`. Returns false when it had to wait for room.
  bool post(size_t key, Task task);
  // Waits until every queued task has run, or the deadline passes; true when all ran.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Tasks queued or running.
  size_t pending() const;

 private:
  struct Lane {
    std::mutex m;
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::thread thread;
  };
  void run(Lane& lane, int niceness);
  void finished();

  size_t perLaneLimit_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  mutable std::mutex countMutex_;
  std::condition_variable room_;  // signalled as tasks finish (room for posts, progress for drain)
  size_t pending_ = 0;
  bool stopping_ = false;
};

}  // namespace halyx::secretary
