/*
 * Runs one nats-server as a child process on a port and store directory fixed for the object's
 * life, so a start after a kill finds the same files and clients can keep their URL.
 */
#include "support/nats_server.hpp"

#include <signal.h>

#include "support/http_client.hpp"

namespace halyx::testing {

NatsServer::NatsServer(const TempDir& dir) : dir_(dir) {}

bool NatsServer::start(const std::string& config, bool jetStream) {
  std::vector<std::string> args{"-a", "127.0.0.1", "-p", std::to_string(port_), "-sd", (dir_.path() / "nats").string()};
  if (jetStream) args.insert(args.begin(), "-js");
  if (!config.empty()) {
    dir_.write("nats.conf", config);
    args.insert(args.end(), {"-c", (dir_.path() / "nats.conf").string()});
  }
  process_ = std::make_unique<Process>(NATS_SERVER_BINARY, args, dir_.path());
  // Listening, and this server itself: not another test's that took the port meanwhile.
  return waitForPort(port_) && !process_->wait(std::chrono::milliseconds(0));
}

void NatsServer::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  // Waiting reaps the killed process, so its port and store are released before a new start.
  process_->wait();
  process_.reset();
}

}  // namespace halyx::testing
