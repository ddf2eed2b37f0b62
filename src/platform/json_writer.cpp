#include "platform/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <boost/json.hpp>

#include "platform/text_forms.hpp"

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

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    }
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(s.data() + run, i - run);
      appendAsciiEscape(out, c);
      run = ++i;
      continue;
    }
    text::Rune r = text::decodeRune(s, i);
    if (r.cp >= 0 && r.cp != 0x2028 && r.cp != 0x2029) {
      i += r.len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += r.cp == 0x2028 ? "\\u2028" : r.cp == 0x2029 ? "\\u2029" : "\\ufffd";
    i += r.len;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * (layout_ == Layout::Indent2 ? 2 : 4), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (layout_ != Layout::Compact) newline(counts_.size());
}

Writer& Writer::open(char c) {
  beforeValue();
  out_ += c;
  counts_.push_back(0);
  return *this;
}

Writer& Writer::close(char c) {
  bool hadMembers = counts_.back() > 0;
  counts_.pop_back();
  if (hadMembers && layout_ != Layout::Compact) newline(counts_.size());
  out_ += c;
  return *this;
}

Writer& Writer::beginObject() { return open('{'); }
Writer& Writer::endObject() { return close('}'); }
Writer& Writer::beginArray() { return open('['); }
Writer& Writer::endArray() { return close(']'); }

Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_ += layout_ == Layout::Compact ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::number(double v) {
  beforeValue();
  out_ += text::jsonNumber(v);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return number(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return number(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return number(v.get_double());
    case boost::json::kind::string: return string(v.get_string());
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      return endArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) {  // byte order: compare as unsigned bytes
                  return std::string_view(a->key()) < std::string_view(b->key());
                });
      beginObject();
      for (auto* kv : members) key(kv->key()).value(kv->value());
      return endObject();
    }
  }
  return *this;
}

std::string Writer::take() {
  if (layout_ == Layout::Indent4Line) out_ += '\n';
  std::string s = std::move(out_);
  out_.clear();
  counts_.clear();
  afterKey_ = false;
  return s;
}

}  // namespace halyx::json
