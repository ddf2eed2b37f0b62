// Recording throughput of the secretary, in process, on a fresh database:
//   1. ordinary messages recorded per second across 100 sessions (queued at once, timed to drain);
//   2. streamed pieces stored per second (100 sessions x 100 pieces and "finished");
//   3. paired traffic at a steady rate (P sessions, each second one human message, 5 pieces and
//      "finished", as the routing benchmark sends), sampling the queue depth every 100 ms.
// Usage: secretary_bench [P ...]   (default: 100 1000). Logs go to a file, as in the server.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "channel_config/channel_config.hpp"
#include "foundation/logger/log.hpp"
#include "secretary/secretary.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"
#include "storage/session_store.hpp"

#include "secretary_bed.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace halyx;
using Clock = std::chrono::steady_clock;

struct Bed : bench::SecretaryBed {
  explicit Bed(const std::string& name) : SecretaryBed(name, 1000000) {}
};

protocol::EnvelopeMessage envelope(int session, const std::string& from, bj::object data) {
  // Runs on across all loads, so an id never repeats within one run. It has no lock: envelopes are
  // made on the main thread only.
  static int64_t next = 0;
  return {.id = "m" + std::to_string(++next),
          .channel = "#bench",
          .sessionID = "s" + std::to_string(session),
          .from = from,
          .fromUsername = from,
          .to = {},
          .unixMillis = 1765700000000,
          .payload = {"chat", std::move(data)}};
}
protocol::EnvelopeMessage human(int s) {
  return envelope(s, "user_" + std::to_string(s), {{"content", "A question of about sixty bytes, as people type them."}});
}
// The pieces of a session share its sender and session id and differ in index; finished() ends the
// series with empty content and no index.
protocol::EnvelopeMessage piece(int s, int i) {
  return envelope(s, "agent_1", {{"content", "a piece of a streamed reply "}, {"status", "reply"}, {"index", i}});
}
protocol::EnvelopeMessage finished(int s) {
  return envelope(s, "agent_1", {{"content", ""}, {"status", "finished"}});
}

// Hands the envelope over as the hub does: when its queue is full, the sender waits for room.
void handOver(secretary::Secretary& s, const protocol::EnvelopeMessage& m) {
  if (s.OnMessage(m)) return;
  std::promise<void> room;
  // The callback refers to the local promise, so this function must not return before it has run.
  // If it runs before get_future() is called, the promise keeps the result and the wait ends at
  // once.
  s.WhenRoom(m.channel, m.sessionID, [&] { room.set_value(); });
  room.get_future().wait();
}

// pairedLoad names its parameter seconds_ so that it can still call this function.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void ordinaryThroughput() {
  Bed bed("secretary-ordinary");
  constexpr int kMessages = 10000, kSessions = 100;
  auto start = Clock::now();
  // Deals the messages out in turn: message 250 goes to session 50, and each session gets 100 in
  // all.
  for (int i = 0; i < kMessages; ++i) handOver(*bed.secretary, human(i % kSessions));
  // Ten minutes is the limit for working off the backlog, not a fixed wait.
  bed.secretary->Drain(Clock::now() + std::chrono::minutes(10));
  double t = seconds(Clock::now() - start);
  std::printf("ordinary messages: %d across %d sessions in %.2f s = %.0f recorded/s\n", kMessages, kSessions, t,
              kMessages / t);
}

void pieceThroughput() {
  Bed bed("secretary-pieces");
  constexpr int kSessions = 100, kPieces = 100;
  auto start = Clock::now();
  // Sessions form the inner loop, so piece 0 of every session goes before piece 1 of any, and all
  // 100 replies are unfinished at the same time.
  for (int i = 0; i < kPieces; ++i)
    for (int s = 0; s < kSessions; ++s) handOver(*bed.secretary, piece(s, i));
  for (int s = 0; s < kSessions; ++s) handOver(*bed.secretary, finished(s));
  bed.secretary->Drain(Clock::now() + std::chrono::minutes(10));
  double t = seconds(Clock::now() - start);
  // The rate counts the 10000 pieces; the 100 closing envelopes add to the time but not to the
  // count.
  std::printf("streamed pieces: %d in %d sessions, then assembled, in %.2f s = %.0f pieces/s\n", kSessions * kPieces,
              kSessions, t, kSessions * kPieces / t);
}

// Each session's turn takes one second: its human message at its phase, then the reply.
void pairedLoad(int pairs, int seconds_) {
  Bed bed("secretary-paired-" + std::to_string(pairs));
  size_t maxDepth = 0;
  uintmax_t largestWal = 0;  // the database's write-ahead log, sampled every 100 ms
  std::vector<size_t> depthAtSecond;
  auto start = Clock::now();
  int64_t sent = 0;
  for (int sec = 0; sec < seconds_; ++sec) {
    for (int step = 0; step < 10; ++step) {  // 100 ms slices
      // Counted from the start and not from the previous slice, so delays don't add up: second 2,
      // step 3 ends 2400 ms in. A slice that overruns makes sleep_until return at once, and the
      // following ones catch up.
      auto sliceEnd = start + std::chrono::milliseconds(sec * 1000 + (step + 1) * 100);
      // Multiplying before dividing spreads any number of pairs over the ten slices without gaps
      // or repeats. With 25 pairs, step 0 takes sessions 0 and 1, and step 1 takes 2 to 4.
      for (int s = step * pairs / 10; s < (step + 1) * pairs / 10; ++s) {
        handOver(*bed.secretary, human(s));
        for (int i = 0; i < 5; ++i) handOver(*bed.secretary, piece(s, i));
        handOver(*bed.secretary, finished(s));
        // One question, five pieces and the closing envelope; 100 pairs over 10 seconds make 7000.
        sent += 7;
      }
      // Sampled right after the slice's burst, before the sleep gives the queue time to shrink.
      maxDepth = std::max(maxDepth, bed.secretary->queued());
      std::error_code ec;
      largestWal = std::max(largestWal, fs::file_size(bed.dir / "data/halyx.db-wal", ec));
      std::this_thread::sleep_until(sliceEnd);
    }
    // Taken after the second's last sleep, so it shows the backlog carried over; numbers that keep
    // rising mean the load outruns the recording.
    depthAtSecond.push_back(bed.secretary->queued());
  }
  // Read before draining, to tell the time spent feeding from the time spent catching up.
  auto fedFor = Clock::now() - start;
  bed.secretary->Drain(Clock::now() + std::chrono::minutes(10));
  double total = seconds(Clock::now() - start);
  std::printf("paired P=%d: %lld envelopes at %.0f/s over %.1f s; queue max %zu, at each second:", pairs,
              static_cast<long long>(sent), sent / seconds(fedFor), seconds(fedFor), maxDepth);
  for (size_t d : depthAtSecond) std::printf(" %zu", d);
  std::printf("; all recorded %.2f s after the start (%.2f s after the last envelope); largest -wal %.1f MiB\n", total,
              total - seconds(fedFor), static_cast<double>(largestWal) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  logger::LogConfig logs{.path = (fs::temp_directory_path() / "halyx-bench-secretary-logs").string()};
  if (auto st = logger::InitLogging(&logs); !st) {
    std::fprintf(stderr, "logging: %s\n", st.error().message().c_str());
    return 1;
  }
  ordinaryThroughput();
  pieceThroughput();
  std::vector<int> ps;
  for (int i = 1; i < argc; ++i) ps.push_back(std::atoi(argv[i]));
  if (ps.empty()) ps = {100, 1000};
  // Feeding alone takes about ten seconds for each number of pairs.
  for (int p : ps) pairedLoad(p, 10);
  // Comes after the last Bed is gone, so that lines logged during its teardown are covered too.
  logger::FlushLogs();
  return 0;
}
