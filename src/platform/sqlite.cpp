#include "platform/sqlite.hpp"

#include "platform/wait_hook.hpp"

#include <sqlite3.h>

#include <cstdint>

namespace halyx::sql {

bool Row::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Result<std::string> Row::text(int col, std::string_view name) const {
  if (isNull(col)) return fail("converting NULL to string is unsupported: column " + std::string(name));
  return textOrEmpty(col);
}

std::string Row::textOrEmpty(int col) const {
  const auto* p = sqlite3_column_text(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col))) : "";
}

int64_t Row::integer(int col) const { return sqlite3_column_int64(st_, col); }

namespace {

// After each commit: the usual small checkpoint now and then, and once the log has grown past the
// limit a full one that starts it over. Readers come and go all the time under load, so the
// small checkpoints alone never find a moment to start the log over and it grows without end.
int afterCommit(void* arg, sqlite3* db, const char* schema, int pages) {
  constexpr int kPassivePages = 1000;  // SQLite's own automatic checkpoint size
  // Past the limit the full checkpoint is tried without waiting for readers of older snapshots;
  // past twice the limit it waits for them a little, which slows this writer just enough for the
  // log to start over.
  constexpr int kCheckpointWaitMs = 20;
  const auto* limits = static_cast<const WalLimits*>(arg);
  if (pages >= limits->checkpointPages) {
    sqlite3_busy_timeout(db, pages >= 2 * limits->checkpointPages ? kCheckpointWaitMs : 0);
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, limits->busyTimeoutMs);
  } else if (pages >= kPassivePages) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;  // a checkpoint that could not run now is tried again at a later commit
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, const PoolLimits& limits) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(e);
  }
  sqlite3_busy_timeout(db, static_cast<int>(limits.busyTimeout.count()));
  // In WAL mode a commit then reaches the log without waiting for the disk; the database stays
  // consistent, and only the last commits before a power loss (not a process crash) can be lost.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  std::string sizeLimit = "PRAGMA journal_size_limit=" + std::to_string(limits.journalSizeLimitBytes);
  sqlite3_exec(db, sizeLimit.c_str(), nullptr, nullptr, nullptr);
  auto conn = std::unique_ptr<Connection>(new Connection(db));
  conn->walLimits_ = WalLimits{limits.walCheckpointPages, static_cast<int>(limits.busyTimeout.count())};
  sqlite3_wal_hook(db, afterCommit, &conn->walLimits_);
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

Error Connection::lastError() const { return Error(sqlite3_errmsg(db_)); }

Result<sqlite3_stmt*> Connection::prepared(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    return fail(lastError());
  statements_.emplace(std::string(sql), st);
  return st;
}

Status Connection::run(std::string_view sql, std::initializer_list<Arg> args,
                       const std::function<Status(const Row&)>& onRow) {
  auto st = prepared(sql);
  if (!st) return fail(st.error());
  sqlite3_stmt* s = *st;
  // Leaves the statement ready for its next use, whatever happens below.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{s};
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    if (auto* t = std::get_if<std::string_view>(&a))
      rc = sqlite3_bind_text(s, i, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    else if (auto* n = std::get_if<int64_t>(&a))
      rc = sqlite3_bind_int64(s, i, *n);
    else
      rc = sqlite3_bind_null(s, i);
    if (rc != SQLITE_OK) return fail(lastError());
    ++i;
  }
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail(lastError());
    if (onRow) {
      Row row(s);
      if (auto r = onRow(row); !r) return r;
    }
  }
}

Status Connection::script(std::string_view sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return fail(e);
  }
  return {};
}

Result<std::shared_ptr<Database>> Database::open(const std::string& path, PoolLimits limits) {
  auto db = std::shared_ptr<Database>(new Database(path, limits));
  auto first = Connection::open(path, limits);
  if (!first) return fail(first.error());
  db->open_ = 1;
  db->release(std::move(*first));
  return db;
}

Result<std::unique_ptr<Connection>> Database::acquire() {
  std::unique_lock lk(m_);
  available_.wait(lk, [&] { return closed_ || !idle_.empty() || open_ < limits_.maxOpen; });
  if (closed_) return fail("sql: database is closed");
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  ++open_;
  lk.unlock();
  auto c = Connection::open(path_, limits_);
  if (!c) {
    std::lock_guard relock(m_);
    --open_;
    available_.notify_one();
  }
  return c;
}

void Database::release(std::unique_ptr<Connection> c) {
  std::lock_guard lk(m_);
  if (!closed_ && static_cast<int>(idle_.size()) < limits_.maxIdle) {
    idle_.push_back(std::move(c));
  } else {
    c.reset();
    --open_;
  }
  available_.notify_one();
}

template <class F>
Status Database::withConnection(F&& f) {
  platform::aboutToWait();  // a statement may wait for the disk or for another writer
  auto c = acquire();
  if (!c) return fail(c.error());
  Status st = f(**c);
  release(std::move(*c));
  return st;
}

Status Database::exec(std::string_view sql, std::initializer_list<Arg> args) {
  return withConnection([&](Connection& c) { return c.run(sql, args, nullptr); });
}

Status Database::query(std::string_view sql, std::initializer_list<Arg> args,
                       const std::function<Status(const Row&)>& onRow) {
  return withConnection([&](Connection& c) { return c.run(sql, args, onRow); });
}

Status Database::transaction(const std::function<Status(Connection&)>& body) {
  return withConnection([&](Connection& c) -> Status {
    if (auto st = c.run("BEGIN IMMEDIATE", {}, nullptr); !st) return st;
    Status st = body(c);
    if (st) st = c.run("COMMIT", {}, nullptr);
    if (!st) (void)c.run("ROLLBACK", {}, nullptr);  // the connection goes back to the pool clean
    return st;
  });
}

Status Database::script(std::string_view sql) {
  return withConnection([&](Connection& c) { return c.script(sql); });
}

void Database::close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= static_cast<int>(closing.size());
    available_.notify_all();
  }
}

bool Database::isOpen() const {
  std::lock_guard lk(m_);
  return !closed_;
}

}  // namespace halyx::sql
