// The dev user service's users: a YAML file of logins with salted PBKDF2-SHA256 password hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace halyx::devums {

struct User {
  int64_t id = 0;
  std::string login;
  std::string name;
  std::string salt;  // hex
  std::string hash;  // hex, PBKDF2-SHA256
  int iterations = 0;
};

// Iterations for new hashes: slow enough to make guessing expensive, fast enough for a sign-in.
inline constexpr int kIterations = 100'000;

std::string hashPassword(const std::string& password, const std::string& saltHex, int iterations);
bool checkPassword(const User& u, const std::string& password);
User makeUser(int64_t id, std::string login, std::string name, const std::string& password);

Result<std::vector<User>> loadUsers(const std::string& path);
Status saveUsers(const std::string& path, const std::vector<User>& users);

}  // namespace halyx::devums
