/*
 * Copies the index tables between SQLite and PostgreSQL, in either direction. Both directions
 * follow one list of tables and columns: the import builds its statements from it, while the
 * export selects by it and writes with one handwritten insert per table. Values are converted on
 * the way, since times are text in SQLite and integers in PostgreSQL, and flags are integers in
 * one and booleans in the other. The first row that cannot be copied ends the run with an error.
 */
#include "storage/pg/pg_index_import.hpp"

#include <deque>
#include <functional>
#include <vector>

#include "platform/db_time.hpp"
#include "storage/pg/pg_times.hpp"

namespace halyx::storage {
namespace {

// How the import reads a SQLite value. Time is text there and is parsed into the number PostgreSQL
// holds; the other two pass unchanged.
enum class Kind { Text, Integer, Time };

struct Column {
  const char* name;
  Kind kind;
};

struct Table {
  const char* name;
  std::vector<Column> columns;
};

// The index tables the server reads and writes, with the columns both databases have.
const std::vector<Table>& tables() {
  // The order is part of the contract with exportIndexRows: its inserts are matched to the tables
  // by position and read the columns by number. A table or column added, removed or moved here
  // needs the same change there.
  static const std::vector<Table> t{
      {"channels",
       {{"id", Kind::Text}, {"name", Kind::Text}, {"active_session_id", Kind::Text}, {"created_at", Kind::Time},
        {"last_active", Kind::Time}}},
      {"channel_members",
       {{"channel_id", Kind::Text}, {"participant_id", Kind::Text}, {"username", Kind::Text}, {"kind", Kind::Text},
        {"joined_at", Kind::Time}}},
      {"sessions",
       {{"id", Kind::Text}, {"channel_id", Kind::Text}, {"title", Kind::Text}, {"created_by", Kind::Text},
        {"created_at", Kind::Time}, {"last_active", Kind::Time}, {"is_active", Kind::Integer},
        {"message_count", Kind::Integer}, {"summary", Kind::Text}, {"is_compressed", Kind::Integer},
        {"compressed_at", Kind::Time}}},
      {"messages_index",
       {{"id", Kind::Text}, {"session_id", Kind::Text}, {"role", Kind::Text}, {"content_preview", Kind::Text},
        {"unix_millis", Kind::Integer}, {"from_participant", Kind::Text}, {"created_at", Kind::Time}}},
      {"compressed_history",
       {{"id", Kind::Integer}, {"channel_id", Kind::Text}, {"compressed_at", Kind::Time}, {"summary", Kind::Text},
        {"recent_messages_count", Kind::Integer}, {"original_message_count", Kind::Integer}}},
  };
  return t;
}

// These columns are Kind::Integer because SQLite holds 0 or 1, but PostgreSQL has them as booleans
// and needs a cast.
bool isBoolean(const Table& t, const Column& c) {
  std::string_view n = c.name;
  return std::string_view(t.name) == "sessions" && (n == "is_active" || n == "is_compressed");
}

// Sessions move in the order they were made (a key of the session list for ties), on either
// side under its own name for it; other rows in any order.
std::string madeOrder(const Table& t, const char* column) {
  // The order column itself is not copied. Inserting the sessions in this order lets the receiving
  // database number them alike, so ties in the session list stay as they were.
  return std::string_view(t.name) == "sessions" ? std::string(" ORDER BY ") + column : std::string();
}

// The SELECT on SQLite and the INSERT on PostgreSQL of one table.
std::pair<std::string, std::string> statements(const Table& t) {
  std::string cols, params;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) {
      cols += ", ";
      params += ", ";
    }
    cols += t.columns[i].name;
    params += "$" + std::to_string(i + 1);
    // The parameter is sent as an integer, which PostgreSQL turns into a boolean only by an
    // explicit cast. For sessions, is_active is the seventh column and becomes
    // $7::integer::boolean.
    if (isBoolean(t, t.columns[i])) params += "::integer::boolean";
  }
  return {"SELECT " + cols + " FROM " + t.name + madeOrder(t, "rowid"),
          "INSERT INTO " + std::string(t.name) + " (" + cols + ") VALUES (" + params + ")"};
}

Result<int64_t> copyTable(sql::Database& from, pg::Connection& to, const Table& t) {
  auto [select, insert] = statements(t);
  int64_t copied = 0;
  auto st = from.query(select, {}, [&](const sql::Row& row) -> Status {
    // Sized in full before any view is taken: the arguments point into these strings, and a vector
    // that grew would move them. They must live until the insert has run.
    std::vector<std::string> texts(t.columns.size());
    std::vector<pg::Arg> args;
    args.reserve(t.columns.size());
    for (size_t i = 0; i < t.columns.size(); ++i) {
      int col = static_cast<int>(i);
      if (row.isNull(col)) {
        // NULL is passed on before the kind is looked at, so a missing time is neither parsed nor
        // turned into an empty text.
        args.emplace_back(nullptr);
        continue;
      }
      switch (t.columns[i].kind) {
        case Kind::Text:
          texts[i] = row.textOrEmpty(col);
          args.emplace_back(std::string_view(texts[i]));
          break;
        case Kind::Integer:
          args.emplace_back(row.integer(col));
          break;
        case Kind::Time: {
          // A time that does not parse stops the import, with an error that names the table and
          // column, such as sessions.created_at.
          auto when = dbtime::parse(row.textOrEmpty(col));
          if (!when)
            return fail(Error::wrap(std::string(t.name) + "." + t.columns[i].name, when.error()));
          args.emplace_back(toNanos(*when));
          break;
        }
      }
    }
    auto r = to.run(insert, args);
    if (!r) return fail(Error::wrap("cannot copy a row of " + std::string(t.name), r.error()));
    ++copied;
    return {};
  });
  if (!st) return fail(st.error());
  return copied;
}

}  // namespace

// Opens no transaction of its own: after a failure, whether the rows already inserted remain
// depends on the caller's transaction on `to`. The ids of compressed_history are copied
// explicitly, which does not advance their sequence. With 41 as the highest id, setval makes the
// next one 42; with no rows, max is NULL, GREATEST ignores it and 1 is set.
Result<int64_t> importIndexRows(sql::Database& from, pg::Connection& to) {
  int64_t total = 0;
  for (const auto& t : tables()) {
    auto n = copyTable(from, to, t);
    if (!n) return fail(n.error());
    total += *n;
  }
  // Summaries written after the import number on from the copied ones.
  auto r = to.run("SELECT setval(pg_get_serial_sequence('compressed_history', 'id'), "
                  "GREATEST((SELECT max(id) FROM compressed_history), 1))");
  if (!r) return fail(r.error());
  return total;
}

}  // namespace halyx::storage

namespace halyx::storage {
namespace {

// One PostgreSQL row's columns as SQLite arguments: texts as they are, times in the stores'
// own written form, booleans as 0 and 1, NULL kept.
class RowArgs {
 public:
  // Keeps a reference to the rows, which must outlive this object. Column numbers are positions in
  // the table's list in tables().
  RowArgs(const pg::Rows& r, int row) : r_(r), row_(row) {}
  sql::Arg text(int col) { return r_.isNull(row_, col) ? sql::Arg(nullptr) : sql::Arg(r_.text(row_, col)); }
  sql::Arg integer(int col) { return r_.isNull(row_, col) ? sql::Arg(nullptr) : sql::Arg(r_.integer(row_, col)); }
  sql::Arg flag(int col) {
    return r_.isNull(row_, col) ? sql::Arg(nullptr) : sql::Arg(int64_t{r_.boolean(row_, col) ? 1 : 0});
  }
  sql::Arg time(int col) {
    if (r_.isNull(row_, col)) return nullptr;
    // The argument is a view of a text built here, so the text has to stay in place until the
    // insert has run. A deque does not move its elements when it grows at the end, so a session's
    // three times can be added one after another.
    return std::string_view(times_.emplace_back(dbtime::storeForm(fromNanos(r_.integer(row_, col)))));
  }

 private:
  const pg::Rows& r_;
  int row_;
  std::deque<std::string> times_;  // the texts the time arguments view
};

// Selects the columns in the order of tables(), which is what the numbers in the `insert`
// functions refer to. The whole table is read into memory before the first row is written.
Result<int64_t> exportTable(pg::Connection& from, sql::Connection& to, const Table& t,
                            const std::function<Status(sql::Connection&, RowArgs&)>& insert) {
  std::string cols;
  for (size_t i = 0; i < t.columns.size(); ++i) cols += (i ? ", " : "") + std::string(t.columns[i].name);
  auto rows = from.run("SELECT " + cols + " FROM " + t.name + madeOrder(t, "made_order"));
  if (!rows) return fail(rows.error());
  for (int i = 0; i < rows->size(); ++i) {
    RowArgs a(*rows, i);
    if (auto st = insert(to, a); !st) return fail(Error::wrap("cannot export a row of " + std::string(t.name), st.error()));
  }
  return static_cast<int64_t>(rows->size());
}

}  // namespace

Result<int64_t> exportIndexRows(pg::Connection& from, sql::Database& to) {
  const auto& t = tables();
  int64_t total = 0;
  // All tables are written in one SQLite transaction, and a failure in any of them is returned
  // from the body as the transaction's failure.
  Status st = to.transaction([&](sql::Connection& c) -> Status {
    std::vector<std::function<Status(sql::Connection&, RowArgs&)>> inserts{
        [](sql::Connection& c, RowArgs& a) {
          return c.run("INSERT INTO channels (id, name, active_session_id, created_at, last_active) "
                       "VALUES (?, ?, ?, ?, ?)",
                       {a.text(0), a.text(1), a.text(2), a.time(3), a.time(4)}, nullptr);
        },
        [](sql::Connection& c, RowArgs& a) {
          return c.run("INSERT INTO channel_members (channel_id, participant_id, username, kind, joined_at) "
                       "VALUES (?, ?, ?, ?, ?)",
                       {a.text(0), a.text(1), a.text(2), a.text(3), a.time(4)}, nullptr);
        },
        [](sql::Connection& c, RowArgs& a) {
          // The numbers follow the sessions entry of tables(): 6 and 9 are the flags, and 4, 5 and
          // 10 the times.
          return c.run("INSERT INTO sessions (id, channel_id, title, created_by, created_at, last_active, is_active, "
                       "message_count, summary, is_compressed, compressed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {a.text(0), a.text(1), a.text(2), a.text(3), a.time(4), a.time(5), a.flag(6), a.integer(7),
                        a.text(8), a.flag(9), a.time(10)},
                       nullptr);
        },
        [](sql::Connection& c, RowArgs& a) {
          return c.run("INSERT INTO messages_index (id, session_id, role, content_preview, unix_millis, "
                       "from_participant, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {a.text(0), a.text(1), a.text(2), a.text(3), a.integer(4), a.text(5), a.time(6)}, nullptr);
        },
        [](sql::Connection& c, RowArgs& a) {
          // The id is written explicitly, so each summary keeps its number.
          return c.run("INSERT INTO compressed_history (id, channel_id, compressed_at, summary, "
                       "recent_messages_count, original_message_count) VALUES (?, ?, ?, ?, ?, ?)",
                       {a.integer(0), a.text(1), a.time(2), a.text(3), a.integer(4), a.integer(5)}, nullptr);
        },
    };
    for (size_t i = 0; i < t.size(); ++i) {
      // Pairs table and insert by index alone, so `inserts` must have one entry per table, in the
      // same order.
      auto n = exportTable(from, c, t[i], inserts[i]);
      if (!n) return fail(n.error());
      total += *n;
    }
    return {};
  });
  if (!st) return fail(st.error());
  return total;
}

}  // namespace halyx::storage
