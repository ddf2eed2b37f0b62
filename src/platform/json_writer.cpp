#include "platform/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <boost/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text_forms.hpp"

namespace halyx::json {
namespace {

// 0: copy as is; 1: needs an escape (ASCII); 2: start of a multi-byte sequence.
constexpr std::array<uint8_t, 256> makeClassTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = makeClassTable();
constexpr char kHex[] = "0123456789abcdef";

// Writes the escape for an ASCII byte at o; returns the end of what was written.
inline char* writeAsciiEscape(char* o, unsigned char c) {
  char e = 0;
  switch (c) {
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    case '\n': e = 'n'; break;
    case '\r': e = 'r'; break;
    case '\t': e = 't'; break;
    case '\b': e = 'b'; break;
    case '\f': e = 'f'; break;
    default: break;
  }
  *o++ = '\\';
  if (e != 0) {
    *o++ = e;
    return o;
  }
  const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  std::memcpy(o, u, 5);
  return o + 5;
}

#if defined(__SSE2__)
// A bit per byte of the sixteen at p that needs a look: an escape or a multi-byte sequence.
inline unsigned specialMask(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), control = _mm_set1_epi8(0x1F);
  __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                              _mm_cmpeq_epi8(v, amp)));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // v <= 0x1F
  // The sign bit of each byte marks the start or middle of a multi-byte sequence.
  return static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
}
#endif

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether none of the eight bytes needs a look (SWAR: a borrow marks a byte below the bound).
inline bool plainWord(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t bad = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh);
  bad |= hasZeroByte(x ^ (kOnes * '"')) | hasZeroByte(x ^ (kOnes * '\\')) | hasZeroByte(x ^ (kOnes * '<')) |
         hasZeroByte(x ^ (kOnes * '>')) | hasZeroByte(x ^ (kOnes * '&'));
  return bad == 0;
}

// Advances p over bytes that are copied unchanged, sixteen at a time where SSE2 is there.
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    unsigned mask = specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  // The short tail (most keys and ids are shorter than sixteen bytes): two overlapping word
  // loads tell whether all of it is plain; only then is the byte loop below skipped.
  size_t n = static_cast<size_t>(end - p);
  if (n >= 8) {
    if (plainWord(load64(p)) && plainWord(load64(end - 8))) return end;
  } else if (n >= 4) {
    if (plainWord(load32(p) | (load32(end - 4) << 32))) return end;
  }
  while (p < end && kClass[*p] == 0) ++p;
  return p;
}

// The length of the valid UTF-8 sequence at p, or 0 when it is not valid.
inline int validSequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](int k) { return p + k < end && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  Writer w;
  w.string(s);
  out += w.take();
}

void Writer::grow(size_t need) {
  size_t size = std::max(need, buf_.size() * 2);
  buf_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
}

void Writer::put(const char* p, size_t n) {
  std::memcpy(room(n), p, n);
  len_ += n;
}

void Writer::quoted(std::string_view s) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  // Room for the text as it is; an escape asks for more only when it happens.
  char* o = room(s.size() + 2);
  *o++ = '"';
  const unsigned char* run = begin;  // start of the pending bytes copied unchanged
  const unsigned char* p = skipPlain(begin, end);
  while (p != end) {
    char escape[8];
    size_t escapeLen = 6;
    const unsigned char* next;  // first byte after the escaped ones
    if (kClass[*p] == 1) {
      escapeLen = static_cast<size_t>(writeAsciiEscape(escape, *p) - escape);
      next = p + 1;
    } else {
      int len = validSequence(p, end);
      bool lineSeparator = len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (len > 0 && !lineSeparator) {
        p = skipPlain(p + len, end);
        continue;
      }
      std::memcpy(escape, !lineSeparator ? "\\ufffd" : p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      next = p + (len > 0 ? len : 1);
    }
    std::memcpy(o, run, static_cast<size_t>(p - run));
    o += p - run;
    len_ = static_cast<size_t>(o - buf_.data());
    o = room(escapeLen + static_cast<size_t>(end - next) + 1);
    std::memcpy(o, escape, escapeLen);
    o += escapeLen;
    run = next;
    p = skipPlain(next, end);
  }
  std::memcpy(o, run, static_cast<size_t>(end - run));
  o += end - run;
  *o++ = '"';
  len_ = static_cast<size_t>(o - buf_.data());
}

void Writer::newline(size_t depth) {
  size_t n = depth * (layout_ == Layout::Indent2 ? 2 : 4);
  char* o = room(n + 1);
  *o = '\n';
  std::memset(o + 1, ' ', n);
  len_ += n + 1;
}

Writer& Writer::open(char c) {
  beforeValue();
  put(c);
  hasMembers_.push_back(0);
  return *this;
}

Writer& Writer::close(char c) {
  bool hadMembers = hasMembers_.back() != 0;
  hasMembers_.pop_back();
  if (hadMembers && layout_ != Layout::Compact) newline(hasMembers_.size());
  put(c);
  return *this;
}

Writer& Writer::beginObject() { return open('{'); }
Writer& Writer::endObject() { return close('}'); }
Writer& Writer::beginArray() { return open('['); }
Writer& Writer::endArray() { return close(']'); }

Writer& Writer::dataKey(std::string_view k) {
  beforeValue();
  quoted(k);
  if (layout_ == Layout::Compact)
    put(':');
  else
    put(": ", 2);
  afterKey_ = true;
  return *this;
}

Writer& Writer::key(Key k) {
  beforeValue();
  std::string_view t = k.text();
  char* o = room(t.size() + 4);
  *o++ = '"';
  std::memcpy(o, t.data(), t.size());
  o += t.size();
  *o++ = '"';
  *o++ = ':';
  if (layout_ != Layout::Compact) *o++ = ' ';
  len_ = static_cast<size_t>(o - buf_.data());
  afterKey_ = true;
  return *this;
}

Writer& Writer::encoded(std::string_view json) {
  beforeValue();
  put(json.data(), json.size());
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  quoted(s);
  return *this;
}

Writer& Writer::number(double v) {
  // Most client numbers are small integers: write them without the general formatting.
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (v > -kExactIntegers && v < kExactIntegers && v == std::trunc(v) && !(v == 0 && std::signbit(v)))
    return integer(static_cast<int64_t>(v));
  beforeValue();
  std::string t = text::jsonNumber(v);
  put(t.data(), t.size());
  return *this;
}

Writer& Writer::integer(int64_t v) {
  beforeValue();
  char* o = room(24);
  len_ = static_cast<size_t>(std::to_chars(o, o + 24, v).ptr - buf_.data());
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  if (b)
    put("true", 4);
  else
    put("false", 5);
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  put("null", 4);
  return *this;
}

Writer& Writer::scalar(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return number(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return number(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return number(v.get_double());
    case boost::json::kind::string: return string(v.get_string());
    default: return null();
  }
}

void Writer::sortedMembers(const boost::json::object& obj, const boost::json::key_value_pair** out) {
  size_t n = 0;
  for (const auto& kv : obj) out[n++] = &kv;
  std::sort(out, out + n, [](auto* a, auto* b) {
    // Byte order; the first bytes usually differ, which settles it without a call.
    std::string_view x = a->key(), y = b->key();
    if (!x.empty() && !y.empty() && x[0] != y[0]) return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    return x < y;
  });
}

Writer& Writer::value(const boost::json::value& v, int depth) {
  if (depth == kRecursionDepth) return deepValue(v);
  if (v.is_array()) {
    beginArray();
    for (const auto& e : v.get_array()) value(e, depth + 1);
    return endArray();
  }
  if (!v.is_object()) return scalar(v);
  const auto& obj = v.get_object();
  // Client objects are small: sort pointers on the stack when they fit.
  constexpr size_t kOnStack = 16;
  const boost::json::key_value_pair* stack[kOnStack];
  std::vector<const boost::json::key_value_pair*> heap;
  const boost::json::key_value_pair** members = stack;
  if (obj.size() > kOnStack) {
    heap.resize(obj.size());
    members = heap.data();
  }
  sortedMembers(obj, members);
  beginObject();
  for (size_t k = 0; k < obj.size(); ++k) dataKey(members[k]->key()).value(members[k]->value(), depth + 1);
  return endObject();
}

// The same as value(), with an explicit stack instead of the call stack: nesting may be as deep
// as a message is long.
Writer& Writer::deepValue(const boost::json::value& root) {
  struct Level {
    const boost::json::array* array = nullptr;
    std::vector<const boost::json::key_value_pair*> members;  // an object's, sorted
    size_t next = 0;
  };
  std::vector<Level> levels;
  auto open = [&](const boost::json::value& v) {
    Level level;
    if (v.is_array()) {
      level.array = &v.get_array();
      beginArray();
    } else {
      level.members.resize(v.get_object().size());
      sortedMembers(v.get_object(), level.members.data());
      beginObject();
    }
    levels.push_back(std::move(level));
  };
  if (!root.is_structured()) return scalar(root);
  open(root);
  while (!levels.empty()) {
    Level& level = levels.back();
    const boost::json::value* child;
    if (level.array) {
      if (level.next == level.array->size()) {
        levels.pop_back();
        endArray();
        continue;
      }
      child = &(*level.array)[level.next++];
    } else {
      if (level.next == level.members.size()) {
        levels.pop_back();
        endObject();
        continue;
      }
      const auto* kv = level.members[level.next++];
      dataKey(kv->key());
      child = &kv->value();
    }
    if (child->is_structured())
      open(*child);
    else
      scalar(*child);
  }
  return *this;
}

std::string Writer::take() {
  if (layout_ == Layout::Indent4Line) put('\n');
  buf_.resize(len_);
  std::string s = std::move(buf_);
  buf_.clear();
  len_ = 0;
  hasMembers_.clear();
  afterKey_ = false;
  return s;
}

}  // namespace halyx::json
