/*
 * Lends connections out through acquire and takes them back through release, which withConnection
 * pairs around a body; run and transaction are built on it. The mutex guards idle_, open_ and
 * closed_, while statements run outside it. open_ counts idle connections, lent ones and those
 * still being opened.
 */
#include "platform/pg/pool.hpp"

#include "platform/pg/error.hpp"
#include "platform/wait_hook.hpp"

namespace halyx::pg {

Result<std::shared_ptr<Pool>> Pool::open(ConnectOptions options, int size) {
  if (size < 1) return fail("postgres: the pool needs at least one connection");
  auto pool = std::shared_ptr<Pool>(new Pool(std::move(options), size));
  auto first = Connection::open(pool->options_);
  if (!first) return fail(first.error());
  // This connection did not come through acquire, so it is counted by hand before release takes
  // it.
  pool->open_ = 1;
  pool->release(std::move(*first));
  return pool;
}

Result<std::unique_ptr<Connection>> Pool::acquire() {
  platform::aboutToWait();  // the call may wait for a connection and then for the server
  std::unique_lock lk(m_);
  available_.wait(lk, [&] { return closed_ || !idle_.empty() || open_ < size_; });
  if (closed_) return fail("postgres: the pool is closed");
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  // The slot is claimed before unlocking, so callers connecting at the same time cannot exceed
  // size_, and a slow connect does not block the others. A failed connect gives the slot back and
  // wakes a waiter.
  ++open_;
  lk.unlock();
  auto c = Connection::open(options_);
  if (!c) {
    std::lock_guard relock(m_);
    --open_;
    available_.notify_one();
  }
  return c;
}

void Pool::release(std::unique_ptr<Connection> c) {
  std::lock_guard lk(m_);
  if (!closed_ && c->healthy()) {
    idle_.push_back(std::move(c));
  } else {
    c.reset();
    --open_;
  }
  available_.notify_one();
}

Status Pool::withConnection(const std::function<Status(Connection&)>& body) {
  auto c = acquire();
  if (!c) return fail(c.error());
  Status st = body(**c);
  release(std::move(*c));
  return st;
}

Result<Rows> Pool::run(std::string_view sql, std::initializer_list<Arg> args) {
  Result<Rows> out = fail("postgres: no result");
  Status st = withConnection([&](Connection& c) -> Status {
    out = c.run(sql, args);
    // The statement's own error travels in out; st fails only when no connection could be had.
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Status Pool::transaction(const std::function<Status(Connection&)>& body) {
  return withConnection([&](Connection& c) -> Status {
    if (auto r = c.run("BEGIN"); !r) return fail(r.error());
    Status st = body(c);
    if (st) {
      if (auto r = c.run("COMMIT"); !r) st = fail(r.error());
    }
    if (!st && c.healthy()) (void)c.run("ROLLBACK");  // the connection goes back to the pool clean
    return st;
  });
}

void Pool::close() {
  // Declared outside the locked block, so the connections are destroyed after the mutex is
  // released.
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= static_cast<int>(closing.size());
    available_.notify_all();
  }
}

int Pool::openCount() const {
  std::lock_guard lk(m_);
  return open_;
}

}  // namespace halyx::pg
