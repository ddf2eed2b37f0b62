// Raising and recovering failures: Assert and Ensure raise an Error as an exception, Catch
// runs a function body and turns whatever it raised back into an error value.
#pragma once

#include <any>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"

namespace halyx::checks {

// The exception that carries a raised Error.
class Failure : public std::exception {
 public:
  explicit Failure(Error e, std::vector<std::string> stack = {}) : error_(std::move(e)), stack_(std::move(stack)) {}
  const char* what() const noexcept override { return error_.message().c_str(); }
  const Error& error() const { return error_; }
  // Where it was raised, one "(path:line) function" per frame, innermost first.
  const std::vector<std::string>& stack() const { return stack_; }

 private:
  Error error_;
  std::vector<std::string> stack_;
};

[[noreturn]] void raise(Error e);

std::string demangledName(const std::type_info& t);

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<std::expected<T, Error>> = true;

// The error a status-like value holds, if it is one: nullopt for an absent error,
// and `notStatus` set for values that are neither errors nor booleans.
template <class V>
std::optional<Error> errorOf(const V& v, bool* notStatus) {
  if constexpr (std::is_same_v<V, std::optional<Error>>) {
    return v;
  } else if constexpr (std::is_same_v<V, Error>) {
    return v;
  } else if constexpr (std::is_pointer_v<V> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<V>>, Error>) {
    return v ? std::optional<Error>(*v) : std::nullopt;
  } else if constexpr (kIsResult<V>) {
    return v ? std::nullopt : std::optional<Error>(v.error());
  } else {
    *notStatus = true;
    return std::nullopt;
  }
}

// Passes for true, or for an absent error. Raises the formatted message (or "assertion failed")
// for false, the error itself (or the formatted message when one is given) for an error, and a
// type complaint for anything else.
template <class V, class... A>
void Assert(const V& v, std::string_view fmt = {}, const A&... args) {
  std::string message = fmt.empty() ? std::string() : sprintf(fmt, args...);
  if constexpr (std::is_same_v<V, bool>) {
    if (!v) raise(Error(message.empty() ? "assertion failed" : message));
  } else {
    bool notStatus = false;
    std::optional<Error> err = errorOf(v, &notStatus);
    if (notStatus) raise(Error("plok:assert(): expect <error> or <bool>, got <" + demangledName(typeid(V)) + ">"));
    if (err) raise(message.empty() ? *err : Error(message));
  }
}

// The values a call returned besides its status.
class Vals {
 public:
  explicit Vals(std::vector<std::any> values) : values_(std::move(values)) {}
  size_t size() const { return values_.size(); }
  const std::any& operator[](size_t i) const { return values_[i]; }

  // Stores each value into its target, converting numbers and texts where the target's type differs.
  template <class... T>
  void Scan(T... targets) const {
    if (sizeof...(T) != values_.size()) raise(Error("plok:vals.scan(): number of arguments mismatch"));
    size_t i = 0;
    (scanOne(values_[i++], targets), ...);
  }

 private:
  template <class T>
  static void scanOne(const std::any& v, T target);

  std::vector<std::any> values_;
};

bool scanNumber(const std::any& v, long double* out);
bool scanText(const std::any& v, std::string* out);

template <class T>
void Vals::scanOne(const std::any& v, T target) {
  if constexpr (!std::is_pointer_v<T>) {
    raise(Error("plok:vals.scan(): argument must be pointer"));
  } else {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    if (const P* same = std::any_cast<P>(&v)) {
      *target = *same;
      return;
    }
    if constexpr (std::is_arithmetic_v<P>) {
      long double n;
      if (scanNumber(v, &n)) {
        *target = static_cast<P>(n);
        return;
      }
    } else if constexpr (std::is_same_v<P, std::string>) {
      if (scanText(v, target)) return;
    }
    raise(Error("plok:vals.scan(): argument type mismatch"));
  }
}

// A call's results with its status last: raises on a failed status, returns the rest.
template <class... A>
Vals Ensure(const A&... results) {
  if constexpr (sizeof...(A) == 0) {
    raise(Error("plok:ensure(): missing values"));
  } else {
    std::vector<std::any> all{std::any(results)...};
    const auto& status = std::get<sizeof...(A) - 1>(std::tie(results...));
    using S = std::decay_t<decltype(status)>;
    if constexpr (std::is_same_v<S, bool>) {
      if (!status) raise(Error("ensure not ok"));
    } else {
      bool notStatus = false;
      auto err = errorOf(status, &notStatus);
      if (notStatus) raise(Error("plok:ensure(): last value must be of type bool or error"));
      if (err) raise(*err);
    }
    all.pop_back();
    return Vals(std::move(all));
  }
}

// The usual shape in C++: a value or an error; raises the error, returns the value.
template <class T>
T Ensure(Result<T> r) {
  if (!r) raise(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Settings: where checks::Log writes (standard error; -1 for nowhere) and how much Catch writes
// (0 nothing, 1 the error text, 2 also the call stack).
void setOutput(int fd);
void setVerbosity(int level);

// Writes the formatted text to the output, adding a line feed when it lacks one.
void logText(const std::string& text);
template <class... A>
void Log(std::string_view fmt, const A&... args) {
  logText(sprintf(fmt, args...));
}

// The current call stack as "(path:line) function" lines, without these helpers' frames.
std::vector<std::string> Trace();

// Runs body and returns what it raised as an error; nothing raised gives nullopt.
std::optional<Error> recover(const std::function<void()>& body);
// Writes a recovered error to standard error as the verbosity asks.
void report(const std::optional<Error>& err);

// Catch with nothing: the failure is only written.
inline void Catch(const std::function<void()>& body) { report(recover(body)); }
// Catch into the function's error result: a raised failure is stored there.
inline void Catch(std::optional<Error>* result, const std::function<void()>& body) {
  auto err = recover(body);
  if (err) *result = err;
  report(err);
}
// Catch with a handler, which is called also when nothing was raised and whose answer counts.
using ErrorHandler = std::function<std::optional<Error>(std::optional<Error>)>;
inline void Catch(const ErrorHandler& handler, const std::function<void()>& body) {
  auto err = handler(recover(body));
  report(err);
}

}  // namespace halyx::checks
