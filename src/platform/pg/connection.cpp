#include "platform/pg/connection.hpp"

#include <libpq-fe.h>

#include <vector>

#include "platform/pg/error.hpp"

namespace halyx::pg {
namespace {

// libpq's messages end with a line feed; ours do not.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The error of a failed result: the server's primary message and its SQLSTATE.
Error resultError(const PGresult* r, pg_conn* conn) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary ? trimmed(primary) : trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
  if (text.empty()) text = trimmed(PQerrorMessage(conn));
  // Without a SQLSTATE from the server the connection itself failed.
  std::string_view code = state ? std::string_view(state) : kConnectionFailure;
  return makeError("postgres: " + text, code);
}

bool succeeded(const PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& options) {
  auto params = connectParams(options);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname: the "dbname" value is the URL, read with all its settings.
  pg_conn* c = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!c) return fail(makeError("postgres: out of memory connecting", kConnectionFailure));
  if (PQstatus(c) != CONNECTION_OK) {
    Error e = makeError("postgres: cannot connect to " + redactedURL(options.url) + ": " + trimmed(PQerrorMessage(c)),
                        kConnectionFailure);
    PQfinish(c);
    return fail(e);
  }
  // The server's notices ("relation already exists, skipping") are no errors and not ours to print.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  auto conn = std::unique_ptr<Connection>(new Connection(c));
  // Times are held as integers and text as UTF-8; the session's zone never changes a value read.
  if (auto st = conn->script("SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'"); !st) return fail(st.error());
  return conn;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::healthy() const { return PQstatus(conn_) == CONNECTION_OK; }

Result<std::string> Connection::prepared(std::string_view sql, int params) {
  auto it = statements_.find(std::string(sql));
  if (it != statements_.end()) return it->second;
  std::string name = "s" + std::to_string(statements_.size() + 1);
  std::string text(sql);
  PGresult* r = PQprepare(conn_, name.c_str(), text.c_str(), params, nullptr);
  Rows owner(r);
  if (!r || !succeeded(r)) return fail(resultError(r, conn_));
  statements_.emplace(std::move(text), name);
  return name;
}

Result<Rows> Connection::run(std::string_view sql, std::span<const Arg> args) {
  auto name = prepared(sql, static_cast<int>(args.size()));
  if (!name) return fail(name.error());
  std::vector<std::string> texts(args.size());
  std::vector<const char*> values(args.size(), nullptr);
  std::vector<int> lengths(args.size(), 0), formats(args.size(), 0);
  size_t i = 0;
  for (const Arg& a : args) {
    if (auto* t = std::get_if<std::string_view>(&a)) {
      texts[i].assign(*t);
      values[i] = texts[i].c_str();
    } else if (auto* n = std::get_if<int64_t>(&a)) {
      texts[i] = std::to_string(*n);
      values[i] = texts[i].c_str();
    } else if (auto* b = std::get_if<bool>(&a)) {
      values[i] = *b ? "true" : "false";
    } else if (auto* bytes = std::get_if<Bytes>(&a)) {
      values[i] = bytes->data.data() ? bytes->data.data() : "";
      lengths[i] = static_cast<int>(bytes->data.size());
      formats[i] = 1;  // binary: the bytes as they are
    }
    ++i;
  }
  PGresult* r = PQexecPrepared(conn_, name->c_str(), static_cast<int>(args.size()), values.data(), lengths.data(),
                               formats.data(), 0);
  Rows rows(r);
  if (!r || !succeeded(r)) return fail(resultError(r, conn_));
  return rows;
}

Status Connection::script(std::string_view sql) {
  PGresult* r = PQexec(conn_, std::string(sql).c_str());
  Rows owner(r);
  if (!r || !succeeded(r)) return fail(resultError(r, conn_));
  return {};
}

}  // namespace halyx::pg
