// The cost of one log call on the caller's thread: placeholders, conversion, layout and the
// hand-over to the log writer thread, with a rotating file sink behind it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "foundation/logger/log.hpp"
#include "foundation/logger/sink.hpp"
#include "foundation/logger/writer.hpp"

namespace {

void BM_LogCall(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "halyx-log-bench";
  std::filesystem::remove_all(dir);
  halyx::logger::installSink(*halyx::logger::RotatedHandler::create(dir.string(), 64 << 20, 2));
  int64_t n = 0;
  for (auto _ : state) {
    halyx::Log("handleJoin: {{p}} joined {{c}}", "p", "user_1024", "c", "#user_1024", "members", ++n);
  }
  halyx::logger::FlushLogs();
  halyx::logger::installSink(nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogCall);

}  // namespace
