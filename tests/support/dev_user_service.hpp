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
  // With `netns`, it serves inside that network namespace (a host of NetHosts), on every
  // address there, and signs in from there.
  bool start(const std::string& binary, const std::filesystem::path& dir, const std::vector<std::string>& user,
             const std::string& netns = "");
  // Adds one more user before start (the first user added is user_1, the next user_2...).
  bool addUser(const std::string& binary, const std::filesystem::path& dir, const std::vector<std::string>& user);
  // The user's token, or "" when the service refuses the sign-in.
  std::string signIn(const std::string& login, const std::string& password) const;

 private:
  std::string netns_;
};

}  // namespace halyx::testing
