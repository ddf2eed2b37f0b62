// A small layer over the SQLite C API: a pool of connections to one file, each with its
// prepared statements cached, and one-statement helpers with bound arguments.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace halyx::sql {

struct PoolLimits {
  int maxOpen = 25;  // connections open at once
  int maxIdle = 10;  // connections kept open while unused
  // How long a statement waits for another connection's write lock before failing busy.
  std::chrono::milliseconds busyTimeout{5000};
  // A commit that leaves the write-ahead log longer than this many pages checkpoints it in full
  // and starts it over (waiting, like a writer, for the readers of older snapshots to finish).
  int walCheckpointPages = 4096;
  // What the -wal file is cut back to once it starts over.
  int64_t journalSizeLimitBytes = 64ll << 20;
};

// A bound argument: text, integer, or NULL.
using Arg = std::variant<std::nullptr_t, std::string_view, int64_t>;

// The current row of a query.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  bool isNull(int col) const;
  // Text of a column; an error for NULL.
  Result<std::string> text(int col, std::string_view name) const;
  // Text of a column, empty for NULL.
  std::string textOrEmpty(int col) const;
  int64_t integer(int col) const;

 private:
  sqlite3_stmt* st_;
};

// What a connection's commit hook reads (see PoolLimits).
struct WalLimits {
  int checkpointPages;
  int busyTimeoutMs;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& path, const PoolLimits& limits);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; onRow (when given) sees every row and may stop with an error.
  Status run(std::string_view sql, std::initializer_list<Arg> args, const std::function<Status(const Row&)>& onRow);
  // Runs a script of several statements without arguments.
  Status script(std::string_view sql);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> prepared(std::string_view sql);
  Error lastError() const;

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;  // prepared once, reused
  WalLimits walLimits_{};  // what the commit hook reads; the connection does not move
};

class Database {
 public:
  // Opens the file (created when missing) and proves it with one connection.
  static Result<std::shared_ptr<Database>> open(const std::string& path, PoolLimits limits = {});

  // One statement without result rows.
  Status exec(std::string_view sql, std::initializer_list<Arg> args = {});
  // One query; onRow is called for each row until it returns an error.
  Status query(std::string_view sql, std::initializer_list<Arg> args, const std::function<Status(const Row&)>& onRow);
  Status script(std::string_view sql);
  // Runs the body's statements on one connection in one transaction: committed when the body
  // succeeds, rolled back when it fails.
  Status transaction(const std::function<Status(Connection&)>& body);

  // Closes every idle connection; connections in use close when they come back.
  void close();
  bool isOpen() const;
  const std::string& path() const { return path_; }

 private:
  Database(std::string path, PoolLimits limits) : path_(std::move(path)), limits_(limits) {}
  Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> c);
  template <class F>
  Status withConnection(F&& f);

  std::string path_;
  PoolLimits limits_;
  mutable std::mutex m_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace halyx::sql
