// Storage costs: one append to a session file as the session grows, and index rows per second.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "foundation/logger/log.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"

namespace {

namespace fs = std::filesystem;
using halyx::llm::Message;

// Deletes what an earlier run left under the same name, so each benchmark starts from an empty
// directory.
fs::path scratch(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("halyx-bench-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A typical chat turn of about 300 bytes.
Message turn(int i) {
  // Even numbers are the user's, odd ones the assistant's, one second apart.
  return Message::text(i % 2 ? "assistant" : "user",
                       "Message " + std::to_string(i) + ": " + std::string(280, 'x'), 1765700000 + i);
}

void BM_AppendToSession(benchmark::State& state) {
  auto dir = scratch("append");
  halyx::storage::FileStore files((dir / "data").string());
  halyx::storage::SessionFile doc;
  doc.sessionID = "s";
  doc.channelID = "#c";
  // The starting session is built and saved before the timed loop; only the appends, each with the
  // building of its message, are measured.
  for (int i = 0; i < state.range(0); ++i) doc.messages.push_back(turn(i));
  if (!files.SaveSessionFile("#c", "s", doc)) state.SkipWithError("save failed");
  int i = 0;
  for (auto _ : state) {
    if (!files.AppendMessageToSession("#c", "s", turn(i++))) state.SkipWithError("append failed");
  }
  state.counters["messages"] = static_cast<double>(state.range(0));
  fs::remove_all(dir);
}
// Each append lengthens the file, so the count is fixed: 200 iterations take a session of 10
// messages to 210, and one of 5000 to 5200. Left to the library, the final size would depend on
// the speed.
BENCHMARK(BM_AppendToSession)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_SaveMessageIndex(benchmark::State& state) {
  auto dir = scratch("index");
  auto db = halyx::storage::InitDB((dir / "halyx.db").string());
  halyx::storage::MessageStore store(*db);
  halyx::protocol::EnvelopeMessage e;
  e.sessionID = "s";
  e.from = "agent_0123456789abcdef";
  e.unixMillis = 1765700000000;
  int64_t n = 0;
  for (auto _ : state) {
    // A fresh id each round (m0, m1, ...), so no two saves share one.
    e.id = "m" + std::to_string(n++);
    if (!store.SaveMessageIndex(e, std::string(200, 'p'))) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(n);
  (*db)->close();
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveMessageIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
