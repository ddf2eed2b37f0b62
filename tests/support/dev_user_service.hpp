// Test support: the dev user service with one user, serving on a free port, for tests that sign
// humans in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace halyx::testing {

class DevUserService : public ToolService {
 public:
  // Adds the user (add-user arguments, e.g. {"--login", "ann", "--password", "pw"}) to
  // users.yaml in dir and starts serving; false, with the reason in failure(), when either fails.
  bool start(const std::string& binary, const std::filesystem::path& dir, const std::vector<std::string>& user);
  // Adds one more user before start (the first user added is user_1, the next user_2...).
  bool addUser(const std::string& binary, const std::filesystem::path& dir, const std::vector<std::string>& user);
  // The user's token, or "" when the service refuses the sign-in.
  std::string signIn(const std::string& login, const std::string& password) const;
};

}  // namespace halyx::testing
