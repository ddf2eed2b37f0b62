/*
 * Writes times in the stores' text form and reads that form and several plainer ones back. parse()
 * tidies the text, then tries one form after another: a Scanner fills Parts, validRanges() checks
 * them and toTime() turns them into a time. A form counts only if all of these succeed, so a
 * failure at any stage moves on to the next form.
 */
#include "platform/db_time.hpp"

#include <limits>
#include <optional>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace halyx::dbtime {
namespace {

using namespace std::chrono;

// A small cursor over the text for fixed-width numeric fields.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  // Reads exactly n digits. On failure neither the cursor nor `out` changes, though a longer read
  // made of several such steps may stop halfway.
  bool digits(int n, int* out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    *out = v;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

// The defaults matter: fields a form does not carry stay zero, so a bare date means midnight UTC.
struct Parts {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long nanos = 0;
  int offsetSecs = 0;
};

bool readDate(Scanner& sc, Parts& p) {
  return sc.digits(4, &p.y) && sc.lit('-') && sc.digits(2, &p.mo) && sc.lit('-') && sc.digits(2, &p.d);
}

// Hours and minutes, then optionally seconds (required when `needSeconds`) and a fraction.
bool readClock(Scanner& sc, Parts& p, bool needSeconds) {
  if (!(sc.lit(' ') || sc.lit('T'))) return false;
  if (!(sc.digits(2, &p.h) && sc.lit(':') && sc.digits(2, &p.mi))) return false;
  // Seconds after this point stay unread, and the caller's check for the end of the text then
  // rejects the form.
  if (!needSeconds) return true;
  if (!(sc.lit(':') && sc.digits(2, &p.sec))) return false;
  if (sc.lit('.')) {
    int n = 0;
    long frac = 0;
    // At most nine digits are taken; a tenth stays unread and makes the form fail.
    while (sc.i < sc.s.size() && std::isdigit(static_cast<unsigned char>(sc.s[sc.i])) && n < 9) {
      frac = frac * 10 + (sc.s[sc.i++] - '0');
      ++n;
    }
    if (n == 0) return false;
    // Scales to nanoseconds: ".045" gives 45 with n = 3, and six more tenfold steps make
    // 45,000,000.
    for (int k = n; k < 9; ++k) frac *= 10;
    p.nanos = frac;
  }
  return true;
}

bool readOffset(Scanner& sc, Parts& p, bool colon) {
  int sign = sc.lit('+') ? 1 : sc.lit('-') ? -1 : 0;
  int h = 0, m = 0;
  if (sign == 0 || !sc.digits(2, &h) || (colon && !sc.lit(':')) || !sc.digits(2, &m)) return false;
  // "+0800" gives 28,800 seconds and "-0530" gives -19,800.
  p.offsetSecs = sign * (h * 3600 + m * 60);
  return true;
}

bool validRanges(const Parts& p) {
  // Digits cannot yield negative numbers, so the clock fields need upper bounds only. Second 60
  // admits a leap second, which timegm carries into the next minute.
  return p.mo >= 1 && p.mo <= 12 && p.d >= 1 && p.d <= 31 && p.h <= 23 && p.mi <= 59 && p.sec <= 60;
}

// The time, when the clock can hold it: nanoseconds since 1970 in 64 bits reach the years 1677
// to 2262; a year outside them would overflow.
std::optional<text::SysTime> toTime(const Parts& p) {
  std::tm tm{};
  tm.tm_year = p.y - 1900;
  tm.tm_mon = p.mo - 1;
  tm.tm_mday = p.d;
  tm.tm_hour = p.h;
  tm.tm_min = p.mi;
  tm.tm_sec = p.sec;
  // timegm takes the fields as UTC whatever the local zone, so the offset is subtracted: 09:30:12
  // +0800 becomes 01:30:12 UTC.
  time_t secs = timegm(&tm) - p.offsetSecs;
  // One second below the limit of 9,223,372,036, which leaves room for the nanoseconds added
  // afterwards.
  constexpr time_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kLimit || secs > kLimit) return std::nullopt;
  return text::SysTime(seconds(secs) + nanoseconds(p.nanos));
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "2025-03-14 09:30:12.045 +0800 CST": date, clock, offset without colon, a zone name.
bool tryStoreForm(std::string_view s, Parts& p) {
  Scanner sc{s};
  if (!readDate(sc, p) || !readClock(sc, p, true) || !sc.lit(' ') || !readOffset(sc, p, false)) return false;
  if (sc.done()) return false;
  if (!sc.lit(' ')) return false;
  return !sc.done();  // the abbreviation itself is not checked
}

}  // namespace

std::string storeForm(text::SysTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so times before 1970 need a borrow: -250,000,000 ns gives
  // second 0 and fraction -250,000,000, corrected to second -1 and 750,000,000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  char z[32];
  // The sign is printed apart from the size: an offset of -19,800 gives 5 hours and 30 minutes,
  // hence "-0530".
  std::snprintf(z, sizeof z, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::abs(off) / 3600, (std::abs(off) / 60) % 60);
  out += z;
  // A name must follow the offset, because tryStoreForm() refuses a text without one.
  out += (tm.tm_zone && *tm.tm_zone) ? tm.tm_zone : "UTC";
  return out;
}

Result<text::SysTime> parse(std::string_view raw) {
  std::string s = trim(raw);
  if (auto m = s.find("m="); m != std::string::npos) s = trim(std::string_view(s).substr(0, m));
  // Dropping it leaves a text without an offset, which reads as UTC.
  if (!s.empty() && s.back() == 'Z') s.pop_back();

  Parts p;
  if (tryStoreForm(s, p) && validRanges(p))
    if (auto t = toTime(p)) return *t;
  // Form 0 has seconds and an offset, 1 seconds only, 2 stops at the minute, 3 is the bare date.
  // Parts and cursor start afresh each time, since a failed try may leave both half used.
  for (int form = 0; form < 4; ++form) {
    p = Parts{};
    Scanner sc{s};
    bool ok = readDate(sc, p);
    if (ok && form < 3) ok = readClock(sc, p, form < 2);
    if (ok && form == 0) ok = readOffset(sc, p, true);
    if (ok && sc.done() && validRanges(p))
      if (auto t = toTime(p)) return *t;
  }
  return fail("cannot parse time value " + text::quote(raw));
}

}  // namespace halyx::dbtime
