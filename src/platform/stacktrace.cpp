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
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// The qualified name without a leading return type ("void ns::f<int>(int)" -> "ns::f<int>(int)").
std::string_view qualifiedName(std::string_view fn) {
  size_t depth = 0;
  for (size_t i = 0; i < fn.size(); ++i) {
    char c = fn[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (c == '(' && depth == 1) break;
    if (c == ' ' && depth == 0) return fn.substr(i + 1);
  }
  return fn;
}

bool isRuntime(std::string_view fn) {
  return fn.starts_with("__libc_") || fn == "_start" || fn == "start_thread" || fn.starts_with("clone");
}

struct Walk {
  const std::vector<std::string_view>* skip;
  size_t max;
  std::vector<std::string> frames;
};

int onFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* w = static_cast<Walk*>(data);
  if (function == nullptr) return 0;
  std::string fn = demangle(function);
  if (isRuntime(fn)) return 0;
  std::string_view q = qualifiedName(fn);
  for (auto p : *w->skip)
    if (q.starts_with(p)) return 0;
  w->frames.push_back("(" + std::string(file ? file : "?") + ":" + std::to_string(line) + ") " + fn);
  return w->max != 0 && w->frames.size() >= w->max ? 1 : 0;
}

void onError(void*, const char*, int) {}

}  // namespace

std::vector<std::string> capture(const std::vector<std::string_view>& skipPrefixes, size_t maxFrames) {
  std::vector<std::string_view> skip = skipPrefixes;
  skip.push_back("halyx::stacktrace::");
  Walk w{&skip, maxFrames, {}};
  if (auto* s = state()) backtrace_full(s, 0, onFrame, onError, &w);
  return w.frames;
}

}  // namespace halyx::stacktrace
