/*
 * Turns numbers, times, durations and bytes into text, and reads and writes UTF-8. Floats are
 * split into shortest digits and a decimal exponent, then laid out plainly or with an exponent
 * according to their size. Times are split into calendar fields and nanoseconds before being
 * written; the log stamp also keeps its last split per thread, the only state held between calls.
 * Quoting walks the text one decoded sequence at a time and escapes what is invalid or not
 * printable.
 */
#include "core/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace halyx::text {
namespace {

// The value is the mantissa with a point after its first digit, times ten to exp10: 1234.5 is
// "12345" with exp10 3.
struct Digits {
  std::string mantissa;  // digits without the point, no leading zeros
  int exp10;             // decimal exponent of the first digit
  bool negative;
};

// The shortest round-trip digits of v, as scientific parts.
Digits shortestDigits(double v) {
  // Needs a finite v: the text of NaN or an infinity has no exponent to find below, so callers
  // answer those first.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  Digits d{{}, 0, false};
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.mantissa += c;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), d.exp10);
  return d;
}

// minExpDigits pads the exponent with zeros on the left: a million is "1e+06" with 2 and "1e+6"
// with 1.
std::string exponentForm(const Digits& d, int minExpDigits) {
  std::string out = d.negative ? "-" : "";
  out += d.mantissa[0];
  if (d.mantissa.size() > 1) {
    out += '.';
    out.append(d.mantissa, 1);
  }
  out += 'e';
  out += d.exp10 < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(d.exp10));
  while (static_cast<int>(e.size()) < minExpDigits) e.insert(e.begin(), '0');
  return out + e;
}

// Shortest digits written without exponent, padded with zeros (1.2345678901234567e19 gives
// 12345678901234567000, not the exact binary value).
std::string plainForm(double v) {
  Digits d = shortestDigits(v);
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.mantissa.size());
  // 0.00123 has mantissa "123" and exp10 -3, so two zeros go between "0." and the digits.
  if (d.exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += d.mantissa;
  } else if (n - 1 <= d.exp10) {
    // All digits lie before the point: 1200 is "12" with exp10 3, so two zeros are added.
    out += d.mantissa;
    out.append(static_cast<size_t>(d.exp10 - (n - 1)), '0');
  } else {
    // The point falls inside the digits: 12.5 is "125" with exp10 1, so two digits come before it.
    out.append(d.mantissa, 0, static_cast<size_t>(d.exp10 + 1));
    out += '.';
    out.append(d.mantissa, static_cast<size_t>(d.exp10 + 1));
  }
  return out;
}

std::string nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

struct LocalParts {
  std::tm tm;
  long nanos;
};

LocalParts localParts(SysTime t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division rounds toward zero, so a time before the epoch leaves a negative remainder. Borrowing
  // a second keeps nanos in 0..999999999: -1 ns becomes second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  LocalParts p{};
  if (utc)
    gmtime_r(&secs, &p.tm);
  else
    localtime_r(&secs, &p.tm);
  p.nanos = frac;
  return p;
}

// tm_gmtoff counts seconds east of UTC; 19800 gives "+05:30" with the colon and "+0530" without.
// An offset of zero is "Z" for a local time too.
std::string zone(const std::tm& tm, bool colon) {
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  char buf[16];
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
  return buf;
}

// ".045" style fraction with trailing zeros removed; empty when zero.
std::string trimmedFraction(long nanos) {
  // Returning early for zero leaves at least one other digit, so the loop below stops before it
  // reaches the point: 45000000 gives ".045".
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09ld", nanos);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

std::string logFloat(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = shortestDigits(v);
  // 100000 is still written plainly while 1000000 becomes "1e+06"; at the small end 0.0001 stays
  // plain and 0.00001 becomes "1e-05".
  if (d.exp10 < -4 || d.exp10 > 5) return exponentForm(d, 2);
  return plainForm(v);
}

std::string jsonNumber(double v) {
  // JSON has no way to write NaN or an infinity.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  if (a < 1e21 && a >= 1e-6) return plainForm(v);
  return exponentForm(shortestDigits(v), 1);
}

std::string logStamp(SysTime t) {
  std::string out;
  appendLogStamp(t, out);
  return out;
}

void appendLogStamp(SysTime t, std::string& out) {
  // Written digit by digit: every log record carries one. The local date and time of the last
  // second seen is kept per thread, since localtime_r takes a process-wide lock each call.
  // The zone is part of the key: tzset may change it while the process runs (localtime_r itself
  // sees a new TZ only through tzset), and what tzset sets is cheaper to read than the
  // environment.
  struct Zone {
    long offset;
    int daylight;
    // The defaulted comparison compares these as pointers, not by their characters.
    const char* names[2];
    bool operator==(const Zone&) const = default;
  };
  // Only times from the epoch on consult the cache, so -1 matches none of them and the first call
  // on a thread fills it.
  thread_local std::time_t cachedSecs = -1;
  thread_local std::tm cachedTm{};
  thread_local Zone cachedZone{};
  Zone zoneNow{::timezone, ::daylight, {::tzname[0], ::tzname[1]}};
  auto p = LocalParts{};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Times before the epoch bypass the cache: the division rounds toward zero and would put half a
  // second before the epoch into second 0.
  if (ns >= 0 && static_cast<std::time_t>(ns / 1'000'000'000) == cachedSecs && zoneNow == cachedZone) {
    p.tm = cachedTm;
    p.nanos = static_cast<long>(ns % 1'000'000'000);
  } else {
    p = localParts(t, false);
    if (ns >= 0) {
      cachedSecs = static_cast<std::time_t>(ns / 1'000'000'000);
      cachedTm = p.tm;
      // localtime_r may have read the zone for the first time: key on what it used.
      cachedZone = Zone{::timezone, ::daylight, {::tzname[0], ::tzname[1]}};
    }
  }
  // Eight date digits, '_', six time digits, '.' and three for milliseconds make 19 bytes. There
  // is no terminating NUL, so the buffer is appended by length.
  char buf[19];
  // Fills n places from the right, which pads with zeros: 7 in two places at position 9 gives
  // "07". Higher digits that do not fit are dropped.
  auto digits = [&](int at, long v, int n) {
    for (int k = n - 1; k >= 0; --k, v /= 10) buf[at + k] = static_cast<char>('0' + v % 10);
  };
  digits(0, p.tm.tm_year + 1900, 4);
  digits(4, p.tm.tm_mon + 1, 2);
  digits(6, p.tm.tm_mday, 2);
  buf[8] = '_';
  digits(9, p.tm.tm_hour, 2);
  digits(11, p.tm.tm_min, 2);
  digits(13, p.tm.tm_sec, 2);
  buf[15] = '.';
  // Milliseconds are cut, not rounded, so a stamp never runs ahead into the next second.
  digits(16, p.nanos / 1'000'000, 3);
  out.append(buf, 19);
  out += zone(p.tm, false);
}

// Has no fraction, so two times within the same second give the same text.
std::string compactStamp(SysTime t) {
  auto p = localParts(t, false);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &p.tm);
  return buf;
}

std::string rfc3339(SysTime t, bool utc) {
  auto p = localParts(t, utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &p.tm);
  return buf + trimmedFraction(p.nanos) + zone(p.tm, true);
}

std::string httpDate(SysTime t) {
  auto p = localParts(t, true);
  // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), keep the date
  // independent of the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[p.tm.tm_wday], p.tm.tm_mday,
                kMonths[p.tm.tm_mon], p.tm.tm_year + 1900, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

std::string duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating after the conversion to unsigned also works for the smallest int64_t, whose positive
  // value does not fit in int64_t.
  uint64_t u = ns < 0 ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto withFraction = [](uint64_t value, uint64_t unit, const char* suffix) {
    std::string s = std::to_string(value / unit);
    uint64_t frac = value % unit;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the zeros that to_string leaves out in front. For 1045000 ns in milliseconds the
      // remainder 45000 is padded to six digits, "045000", then trimmed to give "1.045ms".
      f.insert(0, std::to_string(unit).size() - 1 - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      s += '.' + f;
    }
    return s + suffix;
  };
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + withFraction(u, 1'000, "µs");
  if (u < 1'000'000'000) return sign + withFraction(u, 1'000'000, "ms");
  uint64_t secsPart = u % 60'000'000'000ULL;
  uint64_t mins = u / 60'000'000'000ULL;
  std::string out = sign;
  // Once there are hours the minutes are written even when zero, and seconds always are: 3600 s
  // gives "1h0m0s", 90.5 s gives "1m30.5s".
  if (mins >= 60) out += std::to_string(mins / 60) + "h";
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  return out + withFraction(secsPart, 1'000'000'000, "s");
}

std::string_view utf8Prefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // The sequence the byte after the cut belongs to starts at most three bytes before it; when it
  // starts before the cut, the cut moves to its start. Stray bytes are cut like any other.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The text is longer than maxBytes here, so the byte just after the cut can be read.
  size_t start = maxBytes;
  while (start > 0 && maxBytes - start < 3 && (byte(start) & 0xC0) == 0x80) --start;
  // The lead byte tells the sequence's length. For "aé" (61 C3 A9) cut at 2, start moves back to
  // C3 at 1; its two bytes end at 3, past the cut, so only "a" is kept.
  size_t length = byte(start) >= 0xF0 ? 4 : byte(start) >= 0xE0 ? 3 : byte(start) >= 0xC0 ? 2 : 1;
  return s.substr(0, start < maxBytes && start + length > maxBytes ? start : maxBytes);
}

// Needs i < s.size(). A failure has length 1, so a caller that steps by the length always moves on
// and tries again at the next byte.
Rune decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // 80 to BF are continuation bytes, and C0 and C1 could only begin an overlong form of an ASCII
  // character, so none of them starts a sequence.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {-1, 1};
  // Keeps the lead byte's payload bits: 0x0F for three bytes. E2 82 AC then goes from 0x2 through
  // 0x82 to 0x20AC.
  uint32_t cp = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects characters written with more bytes than they need, such as E0 80 AF for '/', so each
  // code point has one accepted encoding.
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {static_cast<int32_t>(cp), len};
}

// The reverse of decodeRune for a valid code point: 0xE9 becomes C3 A9.
void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  // The soft hyphen, the line and paragraph separators and the byte order mark would be invisible
  // or break the line in quoted text.
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // With a signed char, bytes from 0x80 up would give a negative index into kHex.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    // Only the one bad byte is escaped; decoding resumes right after it, so valid text that
    // follows stays readable.
    if (r.cp < 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    uint32_t cp = static_cast<uint32_t>(r.cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, r.len));
        } else {
          char buf[16];
          if (cp < 0x80)
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          else if (cp < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          out += buf;
        }
    }
    i += r.len;
  }
  return out + "\"";
}

}  // namespace halyx::text
