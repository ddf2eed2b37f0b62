// The exact text forms the server writes: numbers, times, durations and quoted strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace halyx::text {

using SysTime = std::chrono::system_clock::time_point;

// A float as log values show it: shortest digits, plain for decimal exponents -4..5, else 1e+06.
std::string logFloat(double v);
// A float as JSON output shows it: integral values below 1e21 without fraction, shortest otherwise,
// exponent form outside [1e-6, 1e21) as 1e-7 or 1e+21.
std::string jsonNumber(double v);

// The current time in milliseconds since the Unix epoch, as messages carry it.
inline int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// The current time in nanoseconds since the Unix epoch, for unique ids.
inline int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local time as 20250314_093012.045+0800 (Z in UTC).
std::string logStamp(SysTime t);
// The same, appended to `out` (a log record being laid out) without a string of its own.
void appendLogStamp(SysTime t, std::string& out);
// Local time as 20250314_093012, used in rotated log file names.
std::string compactStamp(SysTime t);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped: 2025-03-14T09:30:12.045+08:00.
std::string rfc3339(SysTime t, bool utc = false);
// RFC 7231 date: Fri, 14 Mar 2025 09:30:12 GMT.
std::string httpDate(SysTime t);
// A duration with the largest unit first: 1m30s, 1.5s, 100ms, 0s.
std::string duration(std::chrono::nanoseconds d);

// The text between double quotes with \" \\ \n \r \t and \x.. / \u.... escapes for other
// non-printable characters; printable Unicode stays as it is.
std::string quote(std::string_view s);

// The longest start of the text of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence (a cut text keeps whole characters).
std::string_view utf8Prefix(std::string_view s, size_t maxBytes);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 when
// the bytes there are not valid UTF-8.
struct Rune {
  int32_t cp;
  int len;
};
Rune decodeRune(std::string_view s, size_t i);
// Whether a code point is printed as it is (not a control, format or private-use character).
bool isPrintable(uint32_t cp);
// The bytes as lower-case hexadecimal, two digits each.
std::string hex(std::string_view bytes);
void appendRune(std::string& out, uint32_t cp);

}  // namespace halyx::text
