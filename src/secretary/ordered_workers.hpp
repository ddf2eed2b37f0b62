// A fixed set of worker threads, each with its own FIFO. Work posted under one key always goes
// to the same worker, so it runs in the order it was posted; different keys run in parallel.
// A worker takes everything queued on it (up to a bound) as one batch, waiting a moment for more
// when asked to, runs it, and then calls the batch's end, where work gathered by the batch can be
// completed together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace halyx::secretary {

// Lowers the calling thread's priority to the nice value (raising it back needs privileges).
void setThreadNiceness(int niceness);

// How the workers take their tasks in batches.
struct WorkerBatching {
  size_t maxBatch = 1;
  std::chrono::milliseconds gather{0};
  // Called on a worker's thread after each batch, with the worker's index.
  std::function<void(size_t worker)> end;
};

class OrderedWorkers {
 public:
  using Task = std::function<void()>;

  // `limit`, shared out among the workers, is how many tasks a worker's queue holds before it
  // counts as full. The threads run at the given nice value (higher is lower priority). A batch
  // holds at most `maxBatch` tasks, gathered for up to `gather` after its first; a task counts as
  // pending until its batch has ended.
  using Batching = WorkerBatching;
  OrderedWorkers(size_t threads, size_t limit, int niceness = 0, Batching batching = {});
  // Stops the workers and waits for them: tasks still queued are dropped (drain first to keep
  // them), a batch already taken is finished, with its end. Callbacks still waiting for room are
  // called. Once stopped, nothing more runs; stopping again does nothing.
  void stop();
  ~OrderedWorkers() { stop(); }

  // Queues the task on the worker of `key` and returns at once, never waiting. False when that
  // queue is now full: the caller should post no more under the key until whenRoom calls back.
  // Each poster overshoots by at most one task, so the queues stay bounded.
  bool post(size_t key, Task task);
  // Calls `ready` once the queue of `key` is below its limit: at once when it is already, else
  // from the worker thread as soon as it is.
  void whenRoom(size_t key, std::function<void()> ready);
  // Waits until every queued task has run, or the deadline passes; true when all ran.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Tasks queued or running.
  size_t pending() const;
  // When the oldest task queued or running was posted; nullopt when there is none.
  std::optional<std::chrono::steady_clock::time_point> oldestPending() const;
  // The index of the worker that runs the tasks of `key`.
  size_t workerOf(size_t key) const { return key % lanes_.size(); }

 private:
  struct Lane {
    mutable std::mutex m;
    std::condition_variable wake;
    std::deque<Task> tasks;
    // When each task not yet finished (the batch running, then those queued) was posted.
    std::deque<std::chrono::steady_clock::time_point> postedAt;
    std::vector<std::function<void()>> waiting;  // whenRoom callbacks, called when there is room
    bool idle = false;      // the worker waits for a first task: a post wakes it
    bool stopping = false;
    std::thread thread;
  };
  void run(size_t index, int niceness);
  // Moves queued tasks into the batch, up to its bound; false once the stop mark is reached.
  bool take(Lane& lane, std::vector<Task>& batch);
  void finished(size_t tasks);
  Lane& laneOf(size_t key) { return *lanes_[workerOf(key)]; }

  size_t perLaneLimit_;
  Batching batching_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  bool stopped_ = false;  // used by the owner's thread only
  mutable std::mutex countMutex_;
  std::condition_variable progress_;  // signalled as tasks finish, for drain
  size_t pending_ = 0;
};

}  // namespace halyx::secretary
