// A fixed-size pool of PostgreSQL connections. Connections are made when first needed, up to
// the pool's size; a caller waits for a free one beyond that. A connection found broken is
// dropped, and the next caller makes a new one, so a restarted server is reached again.
// Every call blocks: run it on the blocking pool or a recording thread, never an I/O thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "platform/pg/connection.hpp"

namespace halyx::pg {

class Pool {
 public:
  // Proves the settings with one connection, which stays in the pool.
  static Result<std::shared_ptr<Pool>> open(ConnectOptions options, int size);

  // One statement on any free connection.
  Result<Rows> run(std::string_view sql, std::initializer_list<Arg> args = {});
  // The body's statements on one connection in one transaction: committed when the body
  // succeeds, rolled back when it fails (or the connection breaks).
  Status transaction(const std::function<Status(Connection&)>& body);
  // The body with one connection to itself (session-level locks, several statements).
  Status withConnection(const std::function<Status(Connection&)>& body);

  // Closes the idle connections and refuses new calls; those in use close when they return.
  void close();
  int size() const { return size_; }
  // Connections made and not yet dropped.
  int openCount() const;

 private:
  Pool(ConnectOptions options, int size) : options_(std::move(options)), size_(size) {}
  Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> c);

  ConnectOptions options_;
  int size_;
  mutable std::mutex m_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace halyx::pg
