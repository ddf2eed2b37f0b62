// The cost of one log call on the caller's thread: placeholders, conversion, layout and the
// hand-over to the log writer thread, with a rotating file sink behind it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "foundation/logger/log.hpp"
#include "foundation/logger/sink.hpp"
#include "foundation/logger/writer.hpp"

namespace {

// A rotating file sink in a scratch directory for the length of one benchmark; what was logged
// is written out before the directory goes.
class ScratchSink {
 public:
  ScratchSink() {
    std::filesystem::remove_all(dir_);
    halyx::logger::installSink(*halyx::logger::RotatedHandler::create(dir_.string(), 64 << 20, 2));
  }
  ~ScratchSink() {
    halyx::logger::FlushLogs();
    halyx::logger::installSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / "halyx-log-bench";
};

void BM_LogCall(benchmark::State& state) {
  ScratchSink sink;
  int64_t n = 0;
  for (auto _ : state) {
    halyx::Log("handleJoin: {{p}} joined {{c}}", "p", "user_1024", "c", "#user_1024", "members", ++n);
  }
}
BENCHMARK(BM_LogCall);

// The line written for every recipient of a broadcast: the one-pass layout.
void BM_BroadcastLine(benchmark::State& state) {
  ScratchSink sink;
  const std::string id = "agent_7f3a9c2e4b1d4e8f", kind = "agent", channels = "[#fan #user_1024]";
  for (auto _ : state)
    halyx::Log("broadcast: sending to {{p}} (kind={{k}}, channels={{c}})", "p", id, "k", kind, "c", channels);
}
BENCHMARK(BM_BroadcastLine);

}  // namespace
