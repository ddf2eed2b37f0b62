/*
 * Brings up a throwaway PostgreSQL server: the constructor makes a temporary directory, runs
 * initdb once, then starts the server on a free port, trying further ports if that fails. failure_
 * carries the outcome of these steps, and an empty one is what ok() reports as success. stop()
 * ends the server by the pid that start() recorded, while the port and data stay for the next
 * start().
 */
#include "support/postgres.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/pg/pool.hpp"
#include "support/process.hpp"

namespace halyx::testing {
namespace fs = std::filesystem;
namespace {

// The server's programs: pg_config's bin directory, else Debian's place for version 15.
std::string serverBinDir() {
  std::string out;
  if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // pg_config can be installed without the server's programs, so its directory counts when initdb
  // is really there.
  if (!out.empty() && fs::exists(fs::path(out) / "initdb")) return out;
  return "/usr/lib/postgresql/15/bin";
}

bool asRoot() { return ::geteuid() == 0; }

// The postmaster's pid: the first line of data/postmaster.pid.
pid_t readServerPid(const fs::path& data) {
  std::ifstream in(data / "postmaster.pid");
  long pid = -1;
  in >> pid;
  return in ? static_cast<pid_t>(pid) : -1;
}

// Signal 0 delivers nothing and just tests the pid; EPERM means the process exists under another
// user. The pid > 0 test matters because kill reads 0 and negative values as process groups.
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

PostgresServer::PostgresServer() : binDir_(serverBinDir()) {
  char tmpl[] = "/tmp/halyx-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    failure_ = "cannot make a temporary directory";
    return;
  }
  dir_ = tmpl;
  // mkdtemp makes the directory for its owner alone, so as root it must be handed over or the
  // postgres user could not enter it.
  if (asRoot()) {
    struct passwd* pw = ::getpwnam(kUser);
    if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      failure_ = "cannot give the temporary directory to the postgres user";
      return;
    }
  }
  if (!initialise()) return;
  // Another test may take the port between choosing and binding it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    // Drops the reason left by the previous attempt, else a later success would still read as not
    // ok().
    failure_.clear();
    if (start()) return;
  }
}

PostgresServer::~PostgresServer() {
  // The server must be gone before its files are; the error_code overload keeps a failed removal
  // from throwing out of the destructor.
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool PostgresServer::runTool(const std::string& tool, const std::vector<std::string>& args) {
  std::string program = binDir_ + "/" + tool;
  std::vector<std::string> argv;
  std::string runner = program;
  if (asRoot()) {
    runner = "/usr/sbin/runuser";
    argv = {"-u", kUser, "--", program};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(runner, argv, dir_);
  auto status = p.wait(std::chrono::seconds(60));
  if (status && *status == 0) return true;
  failure_ = tool + " failed: " + p.out() + p.err();
  return false;
}

bool PostgresServer::initialise() {
  fs::path pwfile = dir_ / "pwfile";
  {
    // The stream closes at the end of this block, which flushes the password before initdb reads
    // it.
    std::ofstream out(pwfile);
    out << kPassword << "\n";
  }
  if (asRoot()) {
    struct passwd* pw = ::getpwnam(kUser);
    if (::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid) != 0) return failure_ = "cannot chown the password file", false;
  }
  return runTool("initdb", {"-D", (dir_ / "data").string(), "-U", kUser, "--pwfile", pwfile.string(), "-A",
                            "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"});
}

bool PostgresServer::start() {
  // Only loopback TCP and sockets in the test's own directory; durability is not under test here
  // (what a crash keeps is PostgreSQL's business), so nothing waits for the disk.
  std::string options = "-h 127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.string() +
                        " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=100";
  if (!runTool("pg_ctl", {"start", "-w", "-t", "60", "-D", (dir_ / "data").string(), "-l", (dir_ / "server.log").string(),
                          "-o", options})) {
    failure_ += readFile(dir_ / "server.log");
    return false;
  }
  serverPid_ = readServerPid(dir_ / "data");
  if (serverPid_ <= 0) return failure_ = "the server wrote no pid", false;
  return true;
}

void PostgresServer::stop() {
  if (serverPid_ <= 0) return;
  // Immediate shutdown of the server this object started; its children follow their postmaster.
  ::kill(serverPid_, SIGQUIT);
  // A restart reuses the port and data directory, so the old postmaster has to be gone first.
  waitUntil([&] { return !alive(serverPid_); }, std::chrono::seconds(30));
  serverPid_ = -1;
}

bool PostgresServer::restart() {
  stop();
  return start();
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgres://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

pg::ConnectOptions PostgresServer::options(const std::string& database) const {
  return pg::ConnectOptions{.url = url(database), .password = kPassword};
}

bool PostgresServer::createDatabase(const std::string& name) {
  // Connects to the default postgres database, since a server will not drop the database a session
  // is using.
  auto pool = pg::Pool::open(options(), 1);
  if (!pool) return failure_ = pool.error().message(), false;
  // Sent one by one: PostgreSQL refuses both statements inside a transaction block, and several in
  // one query string would form one.
  for (std::string sql : {"DROP DATABASE IF EXISTS \"" + name + "\"", "CREATE DATABASE \"" + name + "\""}) {
    auto r = (*pool)->run(sql);
    if (!r) return failure_ = r.error().message(), false;
  }
  return true;
}

}  // namespace halyx::testing
