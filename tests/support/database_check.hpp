// Test support: whether the server's database file is sound.
#pragma once

#include <filesystem>
#include <string>

namespace halyx::testing {

// What SQLite's integrity check says of the database file: "ok" when it is sound, else the
// problems found, or why the file could not be opened or checked.
std::string integrityOf(const std::filesystem::path& database);

}  // namespace halyx::testing
