// Test support: a private PostgreSQL 15 server for one test fixture, never the system's own.
// initdb and pg_ctl from the server's bin directory make and start it in a temporary directory,
// on a free loopback port with its unix sockets in that directory; running as root (as CI
// does), they run as the postgres user, since the server refuses root. Password sign-in is
// required, so that tests go through the password path the server uses. Stopped (by the pid it
// started) and removed at the end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/pg/connect_options.hpp"

namespace halyx::testing {

class PostgresServer {
 public:
  static constexpr const char* kUser = "postgres";
  static constexpr const char* kPassword = "halyx-test-password";

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Made and started; false, with the reason in failure(), when not.
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }

  // A database of its own for one test: created empty (dropped first if it exists).
  bool createDatabase(const std::string& name);
  // postgres://postgres@127.0.0.1:PORT/NAME (no password: it is given apart).
  std::string url(const std::string& database = "postgres") const;
  pg::ConnectOptions options(const std::string& database = "postgres") const;

  // Stops the server at once (as a crash would) and starts it again on the same port and data.
  bool restart();
  // The two halves of a restart, for a test that keeps the server down a while.
  void stop();
  bool start();

 private:
  bool initialise();
  // Runs one of the server's programs (as the postgres user when this is root); its output goes
  // to files in the directory. False, with the output in failure_, when it fails.
  bool runTool(const std::string& tool, const std::vector<std::string>& args);

  std::filesystem::path dir_;  // owned by the server's user; sockets here, the data in data/
  std::string binDir_;
  int port_ = 0;
  pid_t serverPid_ = -1;
  std::string failure_;
};

}  // namespace halyx::testing
