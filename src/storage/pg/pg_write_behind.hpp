// Index writes the hub makes on its I/O threads (a new session, its title, a member joining),
// carried to PostgreSQL by one thread of their own in the order made, so that no I/O thread
// waits for a round trip. The queue is bounded: past it the caller waits, as a full recording
// lane holds its senders. While PostgreSQL does not answer, the writes wait and are tried again;
// none is dropped for that. Readers that must see every write made before them call drain(),
// which waits a bounded time: while PostgreSQL is down, a read fails rather than hold its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "storage/pg/pg_database.hpp"

namespace halyx::storage {

class PgWriteBehind {
 public:
  using Write = std::function<Status(pg::Connection&)>;
  static constexpr size_t kCapacity = 10'000;
  // How long a read on a blocking thread waits for the writes before it; one on an I/O thread
  // waits less.
  static constexpr std::chrono::milliseconds kDrainLimit{2000}, kIoDrainLimit{200};

  explicit PgWriteBehind(PgPool pool, size_t capacity = kCapacity);
  // Writes what is queued (while PostgreSQL answers), then stops.
  ~PgWriteBehind();
  PgWriteBehind(const PgWriteBehind&) = delete;
  PgWriteBehind& operator=(const PgWriteBehind&) = delete;

  // Queues the write; waits only while the queue is full. `what` names it in the log.
  void push(const char* what, Write write);
  // Returns once every write queued before the call is done (or given up as refused); an error
  // when they are not done within `limit`.
  Status drain(std::chrono::milliseconds limit = kDrainLimit);

 private:
  struct Item {
    const char* what;
    Write write;
  };
  void run();
  // Runs one write, again and again while the connection is what fails.
  void perform(const Item& item);

  PgPool pool_;
  const size_t capacity_;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  uint64_t pushed_ = 0, done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halyx::storage
