// One connection to PostgreSQL. Statements are prepared once per connection, the first time
// each text is run, and reused; arguments travel apart from the text (never spliced into it).
// Every call blocks until the server answers: callers run it on the blocking pool or a
// recording thread, never on an I/O thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/error.hpp"
#include "platform/pg/connect_options.hpp"
#include "platform/pg/rows.hpp"

struct pg_conn;

namespace halyx::pg {

// Bytes for a bytea parameter, sent in binary form.
struct Bytes {
  std::string_view data;
};

// A bound argument: NULL, text, an integer, a boolean or bytes.
using Arg = std::variant<std::nullptr_t, std::string_view, int64_t, bool, Bytes>;

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with its arguments as a prepared statement; its rows, if any.
  Result<Rows> run(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return run(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<Rows> run(std::string_view sql, std::span<const Arg> args);
  // Runs a script of statements without arguments (migrations), unprepared.
  Status script(std::string_view sql);
  // Whether the connection still reaches the server; a broken one is not put back in a pool.
  bool healthy() const;
  // Statements prepared on this connection so far.
  size_t preparedCount() const { return statements_.size(); }

 private:
  explicit Connection(pg_conn* c) : conn_(c) {}
  Result<std::string> prepared(std::string_view sql, int params);

  pg_conn* conn_;
  std::unordered_map<std::string, std::string> statements_;  // text -> prepared statement name
};

}  // namespace halyx::pg
