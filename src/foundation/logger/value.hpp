// The values a log call can carry, each tagged with its kind before conversion to text.
#pragma once

#include <chrono>
#include <complex>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/text_forms.hpp"

namespace halyx::logger {

// An address-sized unsigned integer, written as 16 hexadecimal digits.
struct Addr {
  uintptr_t value;
};

// Raw bytes: hexadecimal in a message, a hex dump as an attribute.
struct Bytes {
  std::string data;
};

struct LogValue {
  enum class Kind { Null, Int, Uint, Float, Complex, Bool, Addr, Time, Bytes, Text, Error, Stringer, Ref, Other };
  Kind kind = Kind::Null;
  // Text: the caller's own characters, which outlive the log call that formats them (a record
  // is made before the call returns). Not copied: a value may be a long list.
  std::string_view view;
  std::string text;  // Bytes, Error, Stringer and Other payloads
  int64_t i = 0;
  uint64_t u = 0;
  double re = 0, im = 0;
  bool b = false;
  text::SysTime time{};
  std::shared_ptr<const LogValue> ref;  // Ref: the value pointed to (null for a null pointer)
};

template <class T>
inline constexpr bool kIsDuration = false;
template <class Rep, class Period>
inline constexpr bool kIsDuration<std::chrono::duration<Rep, Period>> = true;
template <class T>
inline constexpr bool kIsSysTime = false;
template <class D>
inline constexpr bool kIsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> = true;
template <class T>
inline constexpr bool kIsComplex = false;
template <class T>
inline constexpr bool kIsComplex<std::complex<T>> = true;

// Tags a value with its kind; one function so that overloads never compete.
template <class T>
LogValue toLogValue(const T& v) {
  using K = LogValue::Kind;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return {};
  } else if constexpr (std::is_same_v<D, bool>) {
    return {.kind = K::Bool, .b = v};
  } else if constexpr (std::is_pointer_v<T> && (std::is_same_v<D, char*> || std::is_same_v<D, const char*>)) {
    return v ? LogValue{.kind = K::Text, .view = v} : LogValue{};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {.kind = K::Text, .view = std::string_view(v)};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return {.kind = K::Int, .i = static_cast<int64_t>(v)};
  } else if constexpr (std::is_integral_v<D>) {
    return {.kind = K::Uint, .u = static_cast<uint64_t>(v)};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {.kind = K::Float, .re = static_cast<double>(v)};
  } else if constexpr (kIsComplex<D>) {
    return {.kind = K::Complex, .re = static_cast<double>(v.real()), .im = static_cast<double>(v.imag())};
  } else if constexpr (std::is_same_v<D, Addr>) {
    return {.kind = K::Addr, .u = v.value};
  } else if constexpr (kIsSysTime<D>) {
    return {.kind = K::Time, .time = std::chrono::time_point_cast<text::SysTime::duration>(v)};
  } else if constexpr (std::is_same_v<D, Bytes>) {
    return {.kind = K::Bytes, .text = v.data};
  } else if constexpr (std::is_same_v<D, Error>) {
    return {.kind = K::Error, .text = v.message()};
  } else if constexpr (std::is_same_v<D, std::optional<Error>>) {
    return v ? toLogValue(*v) : LogValue{};
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    return {.kind = K::Error, .text = v.message()};
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    return {.kind = K::Error, .text = v.what()};
  } else if constexpr (kIsDuration<D>) {
    return {.kind = K::Stringer, .text = text::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v))};
  } else if constexpr (std::is_pointer_v<D>) {
    // A pointer is kept as a reference and converted when the record is written.
    LogValue r{.kind = K::Ref};
    if (v) r.ref = std::make_shared<const LogValue>(toLogValue(*v));
    return r;
  } else {
    // Anything else: its generic text rendering.
    std::ostringstream os;
    os << v;
    return {.kind = K::Other, .text = os.str()};
  }
}

}  // namespace halyx::logger
