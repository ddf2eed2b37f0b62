/*
 * Raises failures as exceptions and turns them back into error values, with logging beside it.
 * raise attaches the call stack, recover catches whatever a body throws, and report writes the
 * result as the verbosity asks. The output descriptor and the verbosity are process-wide atomics,
 * so they can be changed while other threads log.
 */
#include "foundation/checks/checks.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/fd_io.hpp"
#include "platform/stacktrace.hpp"

namespace halyx::checks {
namespace {

std::atomic<int> gOutput{STDERR_FILENO};
std::atomic<int> gVerbosity{1};

// A negative descriptor discards the text, which is how output is switched off.
void writeFd(int fd, std::string_view s) {
  if (fd >= 0) fdio::writeAll(fd, s);
}

}  // namespace

// Failures are rare and are reported with where they were raised: the stack is taken here, before
// unwinding loses it.
void raise(Error e) { throw Failure(std::move(e), stacktrace::capture({"/foundation/checks/", "/usr/include/"}, 32)); }

std::string demangledName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? d.get() : t.name();
}

// any_cast matches exact types only, so each number type is tried in turn. The null pointers just
// carry the type and are never dereferenced. A short 7 fails the first six tries and then arrives
// as 7.0; a type not listed, such as char, gives false and leaves *out alone.
bool scanNumber(const std::any& v, long double* out) {
  auto take = [&]<class T>(T*) {
    if (const T* p = std::any_cast<T>(&v)) {
      *out = static_cast<long double>(*p);
      return true;
    }
    return false;
  };
  return take((int*)nullptr) || take((long*)nullptr) || take((long long*)nullptr) || take((unsigned*)nullptr) ||
         take((unsigned long*)nullptr) || take((unsigned long long*)nullptr) || take((short*)nullptr) ||
         take((float*)nullptr) || take((double*)nullptr) || take((long double*)nullptr);
}

bool scanText(const std::any& v, std::string* out) {
  if (const auto* p = std::any_cast<const char*>(&v)) {
    *out = *p ? *p : "";
    return true;
  }
  if (const auto* p = std::any_cast<std::string_view>(&v)) {
    *out = std::string(*p);
    return true;
  }
  return false;
}

void setOutput(int fd) { gOutput = fd; }
void setVerbosity(int level) { gVerbosity = level; }

void logText(const std::string& text) {
  std::string s = text;
  // The line feed is added before writing, so text and ending go out in one call.
  if (s.empty() || s.back() != '\n') s += '\n';
  writeFd(gOutput, s);
}

std::vector<std::string> Trace() { return stacktrace::capture({"/foundation/checks/"}); }

// Failure must be caught before std::exception, its base, or its Error would be rebuilt from the
// text alone. The stack it carries is dropped here.
std::optional<Error> recover(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const Failure& f) {
    return f.error();
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (const std::string& s) {
    return Error(s);
  } catch (const char* s) {
    return Error(s ? s : "");
  } catch (...) {
    return Error("unknown failure");
  }
}

void report(const std::optional<Error>& err) {
  // Read once, so both tests see the same level even if another thread changes it.
  int level = gVerbosity;
  if (!err || level < 1) return;
  std::string out = err->message() + "\n";
  // These frames lead to this call; those of the failed body are already unwound.
  if (level >= 2)
    for (const auto& frame : Trace()) out += "- " + frame + "\n";
  writeFd(STDERR_FILENO, out);
}

}  // namespace halyx::checks
