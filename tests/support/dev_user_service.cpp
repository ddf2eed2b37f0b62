/*
 * Runs a user-service binary on one users.yaml in a given directory: add-user must finish
 * successfully before serve is launched and left running. With a namespace, the readiness probe
 * and later sign-ins run in it too, because each network namespace has its own loopback and ports.
 */
#include "support/dev_user_service.hpp"

#include <boost/json.hpp>

#include "support/http_client.hpp"
#include "support/netns_thread.hpp"

namespace halyx::testing {

bool DevUserService::addUser(const std::string& binary, const std::filesystem::path& dir,
                             const std::vector<std::string>& user) {
  std::vector<std::string> add{"-u", "users.yaml", "add-user"};
  add.insert(add.end(), user.begin(), user.end());
  Process adding(binary, add, dir);
  if (adding.wait() != 0) {
    failure_ = "add-user failed: " + adding.err();
    return false;
  }
  return true;
}

bool DevUserService::start(const std::string& binary, const std::filesystem::path& dir,
                           const std::vector<std::string>& user, const std::string& netns) {
  if (!addUser(binary, dir, user)) return false;
  std::vector<std::string> args{"-u", "users.yaml", "serve", "-p", std::to_string(port_)};
  if (netns.empty()) return serve(binary, args, dir);
  netns_ = netns;
  // The command becomes `netns exec <netns> <binary> -u users.yaml serve -p <port>`, run by
  // IP_BINARY instead of the service binary.
  args.insert(args.begin(), {"netns", "exec", netns, binary});
  process_ = std::make_unique<Process>(IP_BINARY, args, dir);
  if (!insideNetns(netns, [&] { return waitForPort(port_); })) {
    failure_ = "not serving: " + process_->err();
    return false;
  }
  return true;
}

std::string DevUserService::signIn(const std::string& login, const std::string& password) const {
  std::string res = insideNetns(netns_, [&] {
    return httpRequest(port_, "POST", "/api/um/login", "realm=halyx&login=" + login + "&password=" + password);
  });
  auto v = boost::json::parse(bodyOf(res));
  // The verdict is the `code` field in the JSON body, so the token is read only after it equals
  // 200.
  if (v.at("code").as_int64() != 200) return "";
  return std::string(v.at("data").at("token").as_string());
}

}  // namespace halyx::testing
