// What a connection to PostgreSQL is made with: the URL as libpq reads it (host, port,
// database, user and options such as sslmode, passed through unchanged) and the password,
// which is given apart from the URL so that it can come from the environment or a file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace halyx::pg {

struct ConnectOptions {
  std::string url;       // "postgres://user@host:port/db?sslmode=require"
  std::string password;  // empty: libpq's own sources (PGPASSWORD, ~/.pgpass) or none
  // How long making one connection may take before it counts as unreachable.
  std::chrono::seconds connectTimeout{10};
  std::string applicationName = "halyx";
};

// The libpq keywords and values, in the order they are given: defaults first, then the URL
// (whose own settings win over them), then the password.
std::vector<std::pair<std::string, std::string>> connectParams(const ConnectOptions& o);

// Whether the URL carries a password (postgres://user:secret@host or ?password=...).
bool urlHasPassword(std::string_view url);

// The URL without its password, for log lines.
std::string redactedURL(std::string_view url);

}  // namespace halyx::pg
