// printf-style formatting of error and log texts: %s %v %d %q %x %w and %%; "%[2]s" takes the
// second argument (and the ones after it follow on).
// Every argument is turned into text first; %w takes an Error and makes it the wrapped cause.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text_forms.hpp"

namespace halyx {

struct FormatArg {
  std::string text;
  bool isInteger = false;
  long long integer = 0;
  std::optional<Error> error;  // set when the argument is an Error
};

inline FormatArg toFormatArg(std::string_view s) { return {std::string(s)}; }
inline FormatArg toFormatArg(const std::string& s) { return {s}; }
inline FormatArg toFormatArg(const char* s) { return {s ? std::string(s) : "<nil>"}; }
inline FormatArg toFormatArg(bool b) { return {b ? "true" : "false"}; }
inline FormatArg toFormatArg(char c) { return {std::string(1, c)}; }
template <std::integral T>
FormatArg toFormatArg(T v) {
  return {std::to_string(v), true, static_cast<long long>(v)};
}
template <std::floating_point T>
FormatArg toFormatArg(T v) {
  return {text::logFloat(static_cast<double>(v))};
}
inline FormatArg toFormatArg(const Error& e) { return {e.message(), false, 0, e}; }
inline FormatArg toFormatArg(const std::optional<Error>& e) {
  return e ? toFormatArg(*e) : FormatArg{"<nil>"};
}
template <class Rep, class Period>
FormatArg toFormatArg(std::chrono::duration<Rep, Period> d) {
  return {text::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))};
}

// Formats with already converted arguments; the first %w argument that holds an error is
// reported through `cause`.
std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args, std::optional<Error>* cause);

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {toFormatArg(args)...}, nullptr);
}

// An Error with the formatted text; a %w argument becomes its inspectable cause.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  std::optional<Error> cause;
  Error e(formatArgs(fmt, {toFormatArg(args)...}, &cause));
  if (cause) e.setCause(*cause);
  return e;
}

// A list of words as a log line shows it: "[a b c]".
template <class Range>
std::string listForm(const Range& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ' ';
    out += item;
  }
  out += ']';
  return out;
}

}  // namespace halyx
