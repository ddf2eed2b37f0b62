// PostgreSQL's errors as the project's error values: the server's text, with its SQLSTATE
// kept in the error code so that callers can tell a duplicate key or a lost connection apart.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halyx::pg {

// SQLSTATE codes callers act on.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kConnectionFailure = "08006";

// An error with the server's text and its five-character SQLSTATE.
Error makeError(std::string text, std::string_view sqlState);
// The SQLSTATE of the error or of its first wrapped cause that has one; empty when none.
std::string sqlState(const Error& e);
// A row that would repeat a unique key (an envelope stored twice).
bool isUniqueViolation(const Error& e);
// The connection is gone or could not be made (class 08): worth trying again later.
bool isConnectionError(const Error& e);

}  // namespace halyx::pg
