// The one JSON writer of the server: exact escaping, declared or sorted key order, and the
// number forms clients expect, in three layouts (wire, session file, API reply).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/fwd.hpp>

namespace halyx::json {

enum class Layout {
  Compact,      // wire messages
  Indent2,      // session files: two spaces, no final newline
  Indent4Line,  // API reply envelopes: four spaces and a final newline
};

// Appends s as a JSON string literal: the usual escapes, < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, and each invalid UTF-8 byte replaced by \ufffd.
void appendQuoted(std::string& out, std::string_view s);

// A member name spelled out in the code: checked at compile time to need no escaping, so it
// is copied as it is.
class Key {
 public:
  template <size_t N>
  consteval Key(const char (&s)[N]) : text_(s, N - 1) {  // NOLINT: implicit on purpose
    for (char c : text_)
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) >= 0x80)
        throw "a literal key must be plain ASCII without characters that need escaping";
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact, size_t capacity = kInitialCapacity) : layout_(layout) {
    grow(capacity);
  }

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // A member name spelled out in the code (copied), or one that comes from data (escaped).
  Writer& key(Key k);
  Writer& dataKey(std::string_view k);

  Writer& string(std::string_view s);
  Writer& number(double v);  // client numbers are doubles
  Writer& integer(int64_t v);
  Writer& boolean(bool b);
  Writer& null();
  // A generic value tree: object members sorted by key in byte order, numbers as doubles. Any
  // depth: past a few dozen levels the tree is walked without recursion.
  Writer& value(const boost::json::value& v) { return value(v, 0); }
  // A value this writer wrote before in the compact layout, copied as it is (a piece kept as it
  // was delivered). Only for the compact layout.
  Writer& encoded(std::string_view json);

  // Shorthands for one member.
  Writer& member(Key k, std::string_view s) { return key(k).string(s); }
  Writer& member(Key k, const char* s) { return key(k).string(s); }
  Writer& memberInt(Key k, int64_t v) { return key(k).integer(v); }
  Writer& memberBool(Key k, bool b) { return key(k).boolean(b); }

  // The finished text; Indent4Line ends it with a line feed.
  std::string take();

 // Enough for a typical wire message, so most encodes allocate once.
  static constexpr size_t kInitialCapacity = 512;

 private:
  // Levels of nesting written by recursion before the walk goes on without it.
  static constexpr int kRecursionDepth = 64;
  Writer& value(const boost::json::value& v, int depth);
  Writer& scalar(const boost::json::value& v);
  // The members of an object in byte order of their keys, into `out` (sized to fit).
  static void sortedMembers(const boost::json::object& obj, const boost::json::key_value_pair** out);
  Writer& deepValue(const boost::json::value& v);

  // Text is written into buf_ (sized to its capacity) at len_; take() trims it.
  char* room(size_t n) {
    if (len_ + n > buf_.size()) grow(len_ + n);
    return buf_.data() + len_;
  }
  void grow(size_t need);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* p, size_t n);
  void quoted(std::string_view s);

  // Separator and indentation before a value or key; nothing right after a key.
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (hasMembers_.empty()) return;
    if (hasMembers_.back()) put(',');
    hasMembers_.back() = 1;
    if (layout_ != Layout::Compact) newline(hasMembers_.size());
  }
  void newline(size_t depth);
  Writer& open(char c);
  Writer& close(char c);

  Layout layout_;
  std::string buf_;
  size_t len_ = 0;
  // Per open container: whether a member was written yet. Deep nesting is rare; 32 levels stay inline.
  boost::container::small_vector<uint8_t, 32> hasMembers_;
  bool afterKey_ = false;
};

}  // namespace halyx::json
