// What recording a message costs as its session grows, in process, on a fresh database, each
// message recorded as a batch of its own (a conversation, one message at a time):
//   growth [N]   one session of N messages (default 10,000) against many sessions of 10, a
//                1,000-message block of each in turn: CPU µs (user + system, the whole process)
//                per recorded message in each block, and the session file's size;
//   rss MIB [N]  a session file of MIB MiB made beforehand (written directly, not recorded;
//                0: none), then N messages (default 2,000) appended to it: the process's peak resident size while
//                appending (the peak is reset first), and µs per message.
// Logs go to a file, as in the server.
#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "channel_config/channel_config.hpp"
#include "foundation/logger/log.hpp"
#include "secretary/secretary.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"
#include "storage/session_file.hpp"
#include "storage/session_store.hpp"

#include "secretary_bed.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace halyx;

// Sessions are never compressed here: growth is what is measured.
struct Bed : bench::SecretaryBed {
  explicit Bed(const std::string& name) : SecretaryBed(name, 100000000) {}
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

uintmax_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void growth(int total) {
  Bed longBed("recording-long"), shortBed("recording-short");
  std::printf("block  long_us_per_msg  short_us_per_msg  long_file_bytes\n");
  int shortCount = 0;
  for (int block = 0; block < total / 1000; ++block) {
    double t0 = cpuMicros();
    for (int i = 0; i < 1000; ++i) longBed.secretary->record(message("long"));
    double t1 = cpuMicros();
    for (int i = 0; i < 1000; ++i, ++shortCount) shortBed.secretary->record(message("s" + std::to_string(shortCount / 10)));
    double t2 = cpuMicros();
    std::printf("%5d  %15.1f  %16.1f  %15ju\n", block + 1, (t1 - t0) / 1000, (t2 - t1) / 1000,
                fileSize(longBed.dir / "data/messages/#bench/long.json"));
    std::fflush(stdout);
  }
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
