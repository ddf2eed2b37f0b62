/*
 * Runs the user service's program twice over one users.yaml: to completion to add a user, then as
 * a server that answers sign-ins over HTTP.
 */
#include "support/dev_user_service.hpp"

#include <boost/json.hpp>

#include "support/http_client.hpp"

namespace halyx::testing {

bool DevUserService::addUser(const std::string& binary, const std::filesystem::path& dir,
                             const std::vector<std::string>& user) {
  std::vector<std::string> add{"-u", "users.yaml", "add-user"};
  add.insert(add.end(), user.begin(), user.end());
  Process adding(binary, add, dir);
  // A wait that times out returns an empty optional, which also differs from 0.
  if (adding.wait() != 0) {
    failure_ = "add-user failed: " + adding.err();
    return false;
  }
  return true;
}

bool DevUserService::start(const std::string& binary, const std::filesystem::path& dir,
                           const std::vector<std::string>& user) {
  if (!addUser(binary, dir, user)) return false;
  return serve(binary, {"-u", "users.yaml", "serve", "-p", std::to_string(port_)}, dir);
}

std::string DevUserService::signIn(const std::string& login, const std::string& password) const {
  // Both values go into the form as they are, so keep to characters that need no escaping.
  std::string res = httpRequest(port_, "POST", "/api/um/login", "realm=halyx&login=" + login + "&password=" + password);
  auto v = boost::json::parse(bodyOf(res));
  // The verdict is the code inside the JSON body, not the HTTP status.
  if (v.at("code").as_int64() != 200) return "";
  return std::string(v.at("data").at("token").as_string());
}

}  // namespace halyx::testing
