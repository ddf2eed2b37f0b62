#include "storage/pg/pg_index_import.hpp"

#include <vector>

#include "platform/db_time.hpp"
#include "storage/pg/pg_times.hpp"

namespace halyx::storage {
namespace {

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

bool isBoolean(const Table& t, const Column& c) {
  std::string_view n = c.name;
  return std::string_view(t.name) == "sessions" && (n == "is_active" || n == "is_compressed");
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
    if (isBoolean(t, t.columns[i])) params += "::integer::boolean";
  }
  return {"SELECT " + cols + " FROM " + t.name, "INSERT INTO " + std::string(t.name) + " (" + cols +
                                                    ") VALUES (" + params + ")"};
}

Result<int64_t> copyTable(sql::Database& from, pg::Connection& to, const Table& t) {
  auto [select, insert] = statements(t);
  int64_t copied = 0;
  auto st = from.query(select, {}, [&](const sql::Row& row) -> Status {
    std::vector<std::string> texts(t.columns.size());
    std::vector<pg::Arg> args;
    args.reserve(t.columns.size());
    for (size_t i = 0; i < t.columns.size(); ++i) {
      int col = static_cast<int>(i);
      if (row.isNull(col)) {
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
