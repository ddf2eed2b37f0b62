/*
 * Performs queued database writes one at a time on a single thread, in the order they were pushed.
 * Callers and that thread share the queue, two counters and the stop flag under one mutex. One
 * condition variable signals every change, so each waiter tests its own condition again.
 */
#include "storage/pg/pg_write_behind.hpp"

#include <chrono>

#include "foundation/logger/log.hpp"
#include "platform/pg/error.hpp"

namespace halyx::storage {

// The thread is the last member, so it starts once the mutex, queue and counters it uses exist.
PgWriteBehind::PgWriteBehind(PgPool pool, size_t capacity)
    : pool_(std::move(pool)), capacity_(capacity), thread_([this] { run(); }) {}

PgWriteBehind::~PgWriteBehind() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PgWriteBehind::push(const char* what, Write write) {
  std::unique_lock lk(m_);
  changed_.wait(lk, [&] { return queue_.size() < capacity_ || stopping_; });
  queue_.push_back({what, std::move(write)});
  ++pushed_;
  changed_.notify_all();
}

Status PgWriteBehind::drain(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  // With 7 pushed and 5 done, this waits for done_ to reach 7; later pushes do not lengthen the
  // wait.
  const uint64_t target = pushed_;
  if (!changed_.wait_for(lk, limit, [&] { return done_ >= target || (stopping_ && queue_.empty()); }))
    return fail("PostgreSQL: the index writes before this read are still waiting for the database");
  return {};
}

void PgWriteBehind::run() {
  std::unique_lock lk(m_);
  for (;;) {
    changed_.wait(lk, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    perform(item);
    lk.lock();
    // Refused writes count too, or drain would wait for them in vain.
    ++done_;
    changed_.notify_all();
  }
}

void PgWriteBehind::perform(const Item& item) {
  auto wait = std::chrono::milliseconds(50);
  for (;;) {
    Status st = pool_->withConnection(item.write);
    if (st) return;
    bool stopping;
    {
      std::lock_guard lk(m_);
      stopping = stopping_;
    }
    if (!pg::isConnectionError(st.error()) || stopping) {
      Log("PostgreSQL: {{what}} failed: {{e}}", "what", item.what, "e", st.error());
      return;
    }
    Log("PostgreSQL: {{what}} waits for the database: {{e}}", "what", item.what, "e", st.error());
    std::this_thread::sleep_for(wait);
    // The pauses run 50, 100, 200, 400, then 500 ms each time.
    wait = std::min(wait * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace halyx::storage
