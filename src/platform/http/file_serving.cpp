#include "platform/http/file_serving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "core/ascii.hpp"
#include "platform/http/http_context.hpp"
#include "platform/http/media_types.hpp"
#include "platform/random.hpp"

namespace halyx::http {

namespace {

using namespace std::chrono;

// ---- dates ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date left to right; every step fails once one has.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool literal(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // Exactly n digits.
  bool digits(size_t n, int& out) {
    if (i_ + n > s_.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i_ += n;
    return true;
  }
  // One of the names; its index goes to `out`. ("Mon" also matches the start of "Monday"; the
  // separator that must follow tells the two forms apart.)
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& out) {
    for (size_t k = 0; k < N; ++k) {
      if (literal(names[k])) {
        out = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // hh:mm:ss
  bool clock(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
  bool atEnd() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<text::SysTime> makeTime(int y, int mon, int d, int h, int m, int s) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  // A leap second is taken as the last second of its minute.
  s = std::min(s, 59);
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{s};
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<text::SysTime> parseImfFixdate(std::string_view s) {
  DateReader r(s);
  int wd, d, mon, y, h, m, sec;
  if (r.name(kShortDays, wd) && r.literal(", ") && r.digits(2, d) && r.literal(" ") && r.name(kMonths, mon) &&
      r.literal(" ") && r.digits(4, y) && r.literal(" ") && r.clock(h, m, sec) && r.literal(" GMT") && r.atEnd())
    return makeTime(y, mon + 1, d, h, m, sec);
  return std::nullopt;
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<text::SysTime> parseRfc850(std::string_view s) {
  DateReader r(s);
  int wd, d, mon, yy, h, m, sec;
  if (!(r.name(kLongDays, wd) && r.literal(", ") && r.digits(2, d) && r.literal("-") && r.name(kMonths, mon) &&
        r.literal("-") && r.digits(2, yy) && r.literal(" ") && r.clock(h, m, sec) && r.literal(" GMT") && r.atEnd()))
    return std::nullopt;
  // Two-digit years name the latest year with those digits that is not more than 50 years ahead.
  int now = static_cast<int>(year_month_day{floor<days>(system_clock::now())}.year());
  int y = now - now % 100 + yy;
  if (y > now + 50) y -= 100;
  return makeTime(y, mon + 1, d, h, m, sec);
}

// Sun Nov  6 08:49:37 1994
std::optional<text::SysTime> parseAsctime(std::string_view s) {
  DateReader r(s);
  int wd, mon, d, y, h, m, sec;
  if (!(r.name(kShortDays, wd) && r.literal(" ") && r.name(kMonths, mon) && r.literal(" ")))
    return std::nullopt;
  if (!(r.literal(" ") ? r.digits(1, d) : r.digits(2, d))) return std::nullopt;
  if (r.literal(" ") && r.clock(h, m, sec) && r.literal(" ") && r.digits(4, y) && r.atEnd())
    return makeTime(y, mon + 1, d, h, m, sec);
  return std::nullopt;
}

// ---- header values --------------------------------------------------------------------------

std::optional<std::string_view> header(const Request& req, bhttp::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return ascii::trimBlanks(it->value());
}

std::optional<text::SysTime> headerDate(const Request& req, bhttp::field f) {
  auto v = header(req, f);
  return v ? parseHttpDate(*v) : std::nullopt;
}

// ---- preconditions --------------------------------------------------------------------------

enum class Precondition { Proceed, Failed, NotModified };

// RFC 9110 §13.2.2, steps 1 to 4. `modified` is empty when the file has no usable modification
// time, which turns the date conditions off. Without entity tags, If-Match can only hold as "*"
// and If-None-Match can only fail as "*" (the file exists).
Precondition checkPreconditions(const Request& req, std::optional<text::SysTime> modified) {
  bool getOrHead = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
  if (auto ifMatch = header(req, bhttp::field::if_match)) {
    if (*ifMatch != "*") return Precondition::Failed;
  } else if (auto since = headerDate(req, bhttp::field::if_unmodified_since); since && modified) {
    if (*modified > *since) return Precondition::Failed;
  }
  if (auto ifNoneMatch = header(req, bhttp::field::if_none_match)) {
    if (*ifNoneMatch == "*") return getOrHead ? Precondition::NotModified : Precondition::Failed;
  } else if (auto since = headerDate(req, bhttp::field::if_modified_since); getOrHead && since && modified) {
    if (*modified <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// Whether the Range header is to be honoured: GET only, and with If-Range only when it names
// the file's Last-Modified exactly. An entity tag there never matches as none is sent.
bool rangeApplies(const Request& req, std::optional<text::SysTime> modified) {
  if (req.method() != bhttp::verb::get || req.find(bhttp::field::range) == req.end()) return false;
  auto ifRange = header(req, bhttp::field::if_range);
  if (!ifRange) return true;
  if (ifRange->starts_with('"') || ifRange->starts_with("W/")) return false;
  auto date = parseHttpDate(*ifRange);
  return date && modified && *date == *modified;
}

// ---- ranges ---------------------------------------------------------------------------------

// One byte-range-spec as written: first-last, first- (last empty), or -suffix (first empty).
struct RangeSpec {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;
};

// An inclusive span of the file.
struct ByteRange {
  uint64_t first;
  uint64_t last;
  uint64_t length() const { return last - first + 1; }
};

// Decimal digits only; values past what fits saturate, which no file reaches.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  return v;
}

// The specs of a "bytes=" Range value, empty list elements skipped; nothing when any part is
// malformed, the unit is not bytes, or there are no specs.
std::optional<std::vector<RangeSpec>> parseRange(std::string_view value) {
  auto eq = value.find('=');
  if (eq == std::string_view::npos || !ascii::equalsIgnoringCase(ascii::trimBlanks(value.substr(0, eq)), "bytes")) return std::nullopt;
  std::vector<RangeSpec> specs;
  std::string_view rest = value.substr(eq + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = ascii::trimBlanks(rest.substr(0, comma));
    if (!item.empty()) {
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      RangeSpec spec;
      if (a.empty()) {
        spec.last = parseNumber(b);  // the suffix length
        if (!spec.last) return std::nullopt;
      } else {
        spec.first = parseNumber(a);
        if (!spec.first) return std::nullopt;
        if (!b.empty()) {
          spec.last = parseNumber(b);
          if (!spec.last || *spec.last < *spec.first) return std::nullopt;
        }
      }
      specs.push_back(spec);
      // Counting stops early: a header far over the bound is not worth reading to its end.
      if (specs.size() > kMaxRanges) return specs;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs.empty()) return std::nullopt;
  return specs;
}

// The satisfiable parts of `specs` for a file of `size` (> 0) bytes, clamped to it, in file
// order, with overlapping or touching ranges merged into one.
std::vector<ByteRange> resolveRanges(const std::vector<RangeSpec>& specs, uint64_t size) {
  std::vector<ByteRange> out;
  for (const auto& s : specs) {
    if (!s.first) {
      uint64_t n = *s.last;
      if (n == 0) continue;
      out.push_back({n >= size ? 0 : size - n, size - 1});
    } else if (*s.first < size) {
      out.push_back({*s.first, std::min(s.last.value_or(size - 1), size - 1)});
    }
  }
  std::sort(out.begin(), out.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> merged;
  for (const auto& r : out) {
    if (!merged.empty() && r.first <= merged.back().last + 1)
      merged.back().last = std::max(merged.back().last, r.last);
    else
      merged.push_back(r);
  }
  return merged;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

// ---- file access ----------------------------------------------------------------------------

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Exactly `len` bytes from `offset`; a file that ends sooner (shrunk since it was looked at) is
// an error.
Result<std::string> readAt(int fd, const std::string& path, uint64_t offset, uint64_t len) {
  std::string out(len, '\0');
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) return fail("read " + path + ": the file got shorter while being read");
    done += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

std::optional<text::SysTime> parseHttpDate(std::string_view s) {
  if (auto t = parseImfFixdate(s)) return t;
  if (auto t = parseRfc850(s)) return t;
  return parseAsctime(s);
}

namespace {

// Reads `n` bytes from `offset` of what is served.
using ReadAt = std::function<Result<std::string>(uint64_t offset, uint64_t n)>;

// Answers `req` with the `size` bytes `read` gives, named `name` (for its extension) and last
// changed at `mtimeSeconds` (0: not known).
Status serveBytesOf(const Request& req, Response& res, const std::string& name, uint64_t size,
                    int64_t mtimeSeconds, const ReadAt& read);

}  // namespace

Status serveFile(const Request& req, Response& res, const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return fail(Error::fromErrno("open", path, errno));
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  return serveBytesOf(req, res, path, static_cast<uint64_t>(st.st_size), st.st_mtime,
                      [&](uint64_t offset, uint64_t n) { return readAt(file.fd(), path, offset, n); });
}

Status serveBytes(const Request& req, Response& res, const std::string& name, std::string_view bytes,
                  int64_t mtimeSeconds) {
  return serveBytesOf(req, res, name, bytes.size(), mtimeSeconds, [&](uint64_t offset, uint64_t n) {
    return Result<std::string>(std::string(bytes.substr(offset, n)));
  });
}

namespace {

Status serveBytesOf(const Request& req, Response& res, const std::string& path, uint64_t size,
                    int64_t mtimeSeconds, const ReadAt& read) {
  // A time of exactly the epoch is what tools leave when they do not know the real one; it says
  // nothing about the content, so neither Last-Modified nor the date conditions use it.
  std::optional<text::SysTime> modified;
  if (mtimeSeconds != 0) modified = text::SysTime(seconds(mtimeSeconds));
  auto setValidators = [&] {
    if (modified) res.set(bhttp::field::last_modified, text::httpDate(*modified));
    res.set(bhttp::field::accept_ranges, "bytes");
  };

  switch (checkPreconditions(req, modified)) {
    case Precondition::Failed:
      setValidators();
      replyText(res, bhttp::status::precondition_failed, "412 precondition failed");
      return {};
    case Precondition::NotModified:
      setValidators();
      res.result(bhttp::status::not_modified);
      res.erase(bhttp::field::content_type);
      res.erase(bhttp::field::content_length);
      res.body().clear();
      return {};
    case Precondition::Proceed:
      break;
  }

  // Which bytes go out: the whole file unless a Range applies and parses.
  std::vector<ByteRange> ranges;
  bool partial = false;
  if (size > 0 && rangeApplies(req, modified)) {
    auto specs = parseRange(header(req, bhttp::field::range).value_or(""));
    if (specs && specs->size() <= kMaxRanges) {
      ranges = resolveRanges(*specs, size);
      if (ranges.empty()) {
        setValidators();
        res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
        replyText(res, bhttp::status::range_not_satisfiable, "416 requested range not satisfiable");
        return {};
      }
      partial = true;
    }
  }
  if (!partial) ranges = {{0, size == 0 ? 0 : size - 1}};

  // Everything is read before `res` is touched, so a failed read leaves it as it was.
  std::vector<std::string> pieces;
  for (const auto& r : ranges) {
    auto bytes = read(r.first, size == 0 ? 0 : r.length());
    if (!bytes) return fail(bytes.error());
    pieces.push_back(std::move(*bytes));
  }

  std::string type;
  if (auto it = res.find(bhttp::field::content_type); it != res.end()) {
    type = std::string(it->value());
  } else {
    type = mediaTypeByExtension(std::filesystem::path(path).extension().string());
    if (type.empty()) {
      std::string_view head;
      std::string headBytes;
      if (!partial) {
        head = pieces.front();
      } else {
        auto first = read(0, std::min<uint64_t>(size, 512));
        if (!first) return fail(first.error());
        headBytes = std::move(*first);
        head = headBytes;
      }
      type = sniffContentType(head.substr(0, 512));
    }
  }

  setValidators();
  if (!partial) {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, type);
    res.body() = std::move(pieces.front());
  } else if (ranges.size() == 1) {
    res.result(bhttp::status::partial_content);
    res.set(bhttp::field::content_type, type);
    res.set(bhttp::field::content_range, contentRange(ranges.front(), size));
    res.body() = std::move(pieces.front());
  } else {
    std::string boundary = random::hex(16);
    std::string body;
    for (size_t i = 0; i < ranges.size(); ++i) {
      body += "--" + boundary + "\r\n";
      if (!type.empty()) body += "Content-Type: " + type + "\r\n";
      body += "Content-Range: " + contentRange(ranges[i], size) + "\r\n\r\n";
      body += pieces[i];
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    res.result(bhttp::status::partial_content);
    res.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.body() = std::move(body);
  }
  return {};
}

}  // namespace

}  // namespace halyx::http
