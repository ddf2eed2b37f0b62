// The one JSON writer of the server: exact escaping, declared or sorted key order, and the
// number forms clients expect, in three layouts (wire, session file, API reply).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& number(double v);  // client numbers are doubles
  Writer& integer(int64_t v);
  Writer& boolean(bool b);
  Writer& null();
  // A generic value tree: object members sorted by key in byte order, numbers as doubles.
  Writer& value(const boost::json::value& v);

  // Shorthands for one member.
  Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& member(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& memberInt(std::string_view k, int64_t v) { return key(k).integer(v); }
  Writer& memberBool(std::string_view k, bool b) { return key(k).boolean(b); }

  // The finished text; Indent4Line ends it with a line feed.
  std::string take();
  const std::string& text() const { return out_; }

 private:
  void beforeValue();
  void newline(size_t depth);
  Writer& open(char c);
  Writer& close(char c);

  Layout layout_;
  std::string out_;
  std::vector<uint32_t> counts_;  // members written so far, per open container
  bool afterKey_ = false;
};

}  // namespace halyx::json
