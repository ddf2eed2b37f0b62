/*
 * Walks the calling thread's stack with libbacktrace and turns it into readable lines. Raw frames
 * are first gathered through a C callback, a second pass swaps in qualified names from the symbol
 * table, and the result is then filtered, demangled and formatted. Both passes share one
 * process-wide libbacktrace state.
 */
#include "platform/stacktrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace halyx::stacktrace {
namespace {

backtrace_state* state() {
  // Created once; libbacktrace is thread-safe when asked to be.
  static backtrace_state* s = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return s;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence free as the deleter; a name it cannot
  // demangle is returned as it stands.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

bool isRuntime(std::string_view fn) {
  return fn.starts_with("__libc_") || fn == "_start" || fn == "start_thread" || fn.starts_with("clone");
}

struct RawFrame {
  uintptr_t pc;
  std::string file;
  int line;
  std::string function;
};

int onFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<RawFrame>*>(data);
  frames->push_back({pc, file ? file : "", line, function ? function : ""});
  // A non-zero return ends the walk. The check follows the push, so deep recursion yields at most
  // 257 raw frames.
  return frames->size() > 256 ? 1 : 0;
}

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname) *static_cast<std::string*>(data) = symname;
}

void onError(void*, const char*, int) {}

// Debug information names a function without its scope; the symbol table has the qualified
// name. Inlined frames share their caller's address and keep the debug name.
void qualifyNames(std::vector<RawFrame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    // Inlined frames come before the function that contains them: for addresses A, A, B the second
    // and third frames are looked up and the first is left alone.
    bool outermost = i + 1 == frames.size() || frames[i + 1].pc != frames[i].pc;
    if (!outermost) continue;
    std::string symbol;
    backtrace_syminfo(state(), frames[i].pc, onSymbol, onError, &symbol);
    if (!symbol.empty()) frames[i].function = symbol;
  }
}

}  // namespace

std::vector<std::string> capture(const std::vector<std::string_view>& skipPaths, size_t maxFrames) {
  std::vector<RawFrame> raw;
  backtrace_state* s = state();
  if (s == nullptr) return {};
  backtrace_full(s, 0, onFrame, onError, &raw);
  qualifyNames(raw);
  std::vector<std::string> frames;
  for (const auto& f : raw) {
    if (f.function.empty() || f.file.empty() || f.file.find("/platform/stacktrace.") != std::string::npos) continue;
    std::string fn = demangle(f.function.c_str());
    if (isRuntime(fn)) continue;
    bool skipped = false;
    for (auto p : skipPaths) skipped = skipped || f.file.find(p) != std::string::npos;
    if (skipped) continue;
    frames.push_back("(" + f.file + ":" + std::to_string(f.line) + ") " + fn);
    // Counts kept frames only, so skipped ones do not use up the limit.
    if (maxFrames != 0 && frames.size() >= maxFrames) break;
  }
  return frames;
}

}  // namespace halyx::stacktrace
