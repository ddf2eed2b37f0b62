// What recording a message costs as its session grows, in process, on a fresh database, each
// message recorded as a batch of its own (a conversation, one message at a time):
//   growth [N]   one session of N messages (default 10,000) against many sessions of 10, a
//                1,000-message block of each in turn: CPU µs (user + system, the whole process)
//                per recorded message in each block, and the session file's size;
//   rss MIB [N]  a session file of MIB MiB made beforehand (written directly, not recorded;
//                0: none), then N messages (default 2,000) appended to it: the process's peak resident size while
//                appending (the peak is reset first), and µs per message.
// With HALYX_BENCH_PG set (a URL without the database name, "postgres://USER@HOST:PORT/"), growth
// records into PostgreSQL instead of the files: the long session into the database bench_long and
// the short ones into bench_short (both made beforehand, empty), the password in
// HALYX_BENCH_PG_PASSWORD; the CPU per message then adds that of the PostgreSQL processes, the
// postmaster's pid given in HALYX_BENCH_PG_PID.
// Logs go to a file, as in the server.
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "channel_config/channel_config.hpp"
#include "foundation/logger/log.hpp"
#include "secretary/secretary.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"
#include "storage/session_file.hpp"
#include "storage/session_store.hpp"

#include "storage/pg/pg_database.hpp"
#include "storage/pg/pg_index.hpp"
#include "storage/pg/pg_session_contents.hpp"
#include "storage/pg/pg_write_behind.hpp"

#include "secretary_bed.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace halyx;

// Sessions are never compressed here: growth is what is measured.
struct Bed : bench::SecretaryBed {
  explicit Bed(const std::string& name) : SecretaryBed(name, 100000000) {}
};

// A secretary recording into a PostgreSQL database, as a server with a database: section does.
struct PgBed {
  PgBed(const std::string& name, const std::string& url, const std::string& password)
      : dir(fs::temp_directory_path() / ("halyx-bench-" + name)) {
    fs::remove_all(dir);
    fs::create_directories(dir / "channels");
    std::ofstream(dir / "channels/default.yaml") << "secretary:\n  enabled: true\n  compression_threshold: 100000000\n";
    channelcfg::SetConfigDir((dir / "channels").string());
    auto opened = storage::openPgDatabase(pg::ConnectOptions{.url = url, .password = password}, 8);
    if (!opened) {
      std::fprintf(stderr, "%s: %s\n", url.c_str(), opened.error().message().c_str());
      std::exit(1);
    }
    pool = *opened;
    files = std::make_unique<storage::FileStore>((dir / "data").string());
    contents = std::make_unique<storage::PgSessionContents>(pool);
    writes = std::make_shared<storage::PgWriteBehind>(pool);
    messages = std::make_unique<storage::PgMessageIndex>(pool, writes);
    sessions = std::make_unique<storage::PgSessionIndex>(pool, writes, *contents);
    secretary = std::make_unique<secretary::Secretary>(messages.get(), *files, sessions.get(),
                                                       secretary::SecretaryOptions{.contents = contents.get()});
  }
  ~PgBed() {
    secretary.reset();
    sessions.reset();
    messages.reset();
    writes.reset();
    pool->close();
    fs::remove_all(dir);
  }
  fs::path dir;
  storage::PgPool pool;
  std::unique_ptr<storage::FileStore> files;
  std::unique_ptr<storage::PgSessionContents> contents;
  std::shared_ptr<storage::PgWriteBehind> writes;
  std::unique_ptr<storage::PgMessageIndex> messages;
  std::unique_ptr<storage::PgSessionIndex> sessions;
  std::unique_ptr<secretary::Secretary> secretary;
};

protocol::EnvelopeMessage message(const std::string& session) {
  static int64_t next = 0;
  ++next;
  return {.id = "m" + std::to_string(next),
          .channel = "#bench",
          .sessionID = session,
          .from = next % 2 ? "user_1" : "agent_1",
          .fromUsername = "user_1",
          .to = {},
          .unixMillis = 1765700000000 + next,
          .payload = {"chat", bj::object{{"content", "A message of about seventy bytes, as people and agents write them."}}}};
}

double cpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// CPU µs (user + system) of the process `pid` and its children: with the children it reaped
// when `reaped`.
double processTreeMicros(long pid) {
  auto read = [](long p, bool reaped) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(") ");
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 1, utime 12, stime 13, cutime 14, cstime 15.
    for (int i = 1; i <= 15 && rest >> field; ++i)
      if (i == 12 || i == 13 || (reaped && (i == 14 || i == 15))) ticks += std::stod(field);
    return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  double total = read(pid, true);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == pid) total += read(std::stol(name), false);
  }
  return total;
}

// This process's CPU µs and, recording into PostgreSQL, the server's.
double recordingMicros() {
  static const char* pgPid = std::getenv("HALYX_BENCH_PG_PID");
  return cpuMicros() + (pgPid ? processTreeMicros(std::atol(pgPid)) : 0.0);
}

uintmax_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// One session of `total` messages against sessions of 10, in blocks of 1,000; each block's
// writes behind are waited for before the next one is timed.
template <typename B>
void growthOf(B& longBed, B& shortBed, int total, const std::function<std::string()>& longSize) {
  std::printf("block  long_us_per_msg  short_us_per_msg  long_%s\n", longSize ? "file_bytes" : "rows");
  auto settle = [](B& bed) {
    if constexpr (requires { bed.writes; }) (void)bed.writes->drain(std::chrono::seconds(30));
  };
  int shortCount = 0;
  for (int block = 0; block < total / 1000; ++block) {
    double t0 = recordingMicros();
    for (int i = 0; i < 1000; ++i) longBed.secretary->record(message("long"));
    settle(longBed);
    double t1 = recordingMicros();
    for (int i = 0; i < 1000; ++i, ++shortCount) shortBed.secretary->record(message("s" + std::to_string(shortCount / 10)));
    settle(shortBed);
    double t2 = recordingMicros();
    std::printf("%5d  %15.1f  %16.1f  %15s\n", block + 1, (t1 - t0) / 1000, (t2 - t1) / 1000,
                longSize ? longSize().c_str() : std::to_string((block + 1) * 1000).c_str());
    std::fflush(stdout);
  }
}

void growth(int total) {
  if (const char* base = std::getenv("HALYX_BENCH_PG")) {
    const char* password = std::getenv("HALYX_BENCH_PG_PASSWORD");
    PgBed longBed("recording-long", std::string(base) + "bench_long", password ? password : "");
    PgBed shortBed("recording-short", std::string(base) + "bench_short", password ? password : "");
    growthOf(longBed, shortBed, total, {});
    return;
  }
  Bed longBed("recording-long"), shortBed("recording-short");
  growthOf(longBed, shortBed, total, [&] { return std::to_string(fileSize(longBed.dir / "data/messages/#bench/long.json")); });
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// A session file of about `bytes`, written directly in the layout recording writes.
void makeSessionFile(const fs::path& path, uintmax_t bytes) {
  storage::SessionFile doc = storage::newSessionFile("#bench", "big");
  doc.messages.push_back(llm::Message::text("user", "A message of about seventy bytes, as people and agents write them.", 1));
  std::string text = storage::encodeSessionFile(doc);
  size_t open = text.find("\"messages\": [") + 13, close = text.rfind("\n  ]");
  std::string item = text.substr(open, close - open);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text.substr(0, open) << item;
  for (uintmax_t written = text.size(); written < bytes; written += item.size() + 1) out << ',' << item;
  out << text.substr(close);
}

void rss(uintmax_t mib, int messages) {
  Bed bed("recording-rss");
  const fs::path file = bed.dir / "data/messages/#bench/big.json";
  if (mib > 0) makeSessionFile(file, mib << 20);
  for (int i = 0; i < 10; ++i) bed.secretary->record(message("warm-up"));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  long before = statusKiB("VmRSS:");
  double t0 = cpuMicros();
  const int kMessages = messages;
  for (int i = 0; i < kMessages; ++i) bed.secretary->record(message("big"));
  double t1 = cpuMicros();
  std::printf("session file %.1f MiB: resident %.1f MiB before, peak %.1f MiB while appending %d messages, %.1f us each\n",
              static_cast<double>(fileSize(file)) / (1 << 20), before / 1024.0, statusKiB("VmHWM:") / 1024.0, kMessages,
              (t1 - t0) / kMessages);
}

}  // namespace

int main(int argc, char** argv) {
  logger::LogConfig logs{.path = (fs::temp_directory_path() / "halyx-bench-recording-logs").string()};
  if (auto st = logger::InitLogging(&logs); !st) {
    std::fprintf(stderr, "logging: %s\n", st.error().message().c_str());
    return 1;
  }
  std::string mode = argc > 1 ? argv[1] : "growth";
  if (mode == "growth") growth(argc > 2 ? std::atoi(argv[2]) : 10000);
  else if (mode == "rss") rss(argc > 2 ? std::strtoumax(argv[2], nullptr, 10) : 200, argc > 3 ? std::atoi(argv[3]) : 2000);
  else {
    std::fprintf(stderr, "usage: recording_bench growth [N] | rss MIB [N]\n");
    return 2;
  }
  return 0;
}
