#include "protocol/inbound.hpp"

#include <cmath>
#include <cstdint>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

namespace halyx::protocol {

namespace bj = boost::json;

bool hasText(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string();
}

std::string withHash(std::string name) {
  if (!name.empty() && name[0] != '#') name.insert(0, 1, '#');
  return name;
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 code unit of a "\uXXXX" escape at `at` (the backslash), or -1.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    if (!isHex(text[i])) return -1;
    char c = text[i];
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every "\u" escape of an unpaired surrogate replaced by "\ufffd". Browsers send
// those when a string is cut inside an emoji; the text is still valid JSON.
std::string replaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    int unit = escapedUnit(text, i);
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
      out.append(text.substr(i, 12));
      i += 11;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      out += "\\ufffd";
      i += 5;
    } else {
      out.append(text.substr(i, 2));  // any other escape, kept whole
      i += 1;
    }
  }
  return out;
}

// Builds the parsed value as Boost.JSON's own parser does, and notes on the way whether a number
// was too large for a 64-bit float (read as infinity): such a message is refused.
struct CheckingHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  bool infinite = false;

  CheckingHandler(bj::storage_ptr sp, unsigned char* temp, std::size_t size) : st(std::move(sp), temp, size) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) { return st.push_object(n), true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) { return st.push_array(n), true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return st.push_chars(s), true; }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return st.push_key(s), true; }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return st.push_chars(s), true; }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return st.push_string(s), true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) { return st.push_int64(i), true; }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) { return st.push_uint64(u), true; }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    infinite = infinite || !std::isfinite(d);
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) { return st.push_bool(b), true; }
  bool on_null(bj::error_code&) { return st.push_null(), true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// One whole document into `sp`; `infinite` tells whether a number was too large.
bj::value parseDocument(std::string_view text, boost::system::error_code& ec, const bj::storage_ptr& sp,
                        bool& infinite) {
  bj::parse_options options;
  options.max_depth = text.size();  // any nesting that fits in the message
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  bj::basic_parser<CheckingHandler> p(options, bj::storage_ptr(), temp, sizeof temp);
  p.handler().st.reset(sp);
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) return nullptr;
  infinite = p.handler().infinite;
  return p.handler().st.release();
}

bj::value parseMessage(std::string_view text, boost::system::error_code& ec, const bj::storage_ptr& sp,
                       bool& infinite) {
  bj::value v = parseDocument(text, ec, sp, infinite);
  if (ec && text.find("\\u") != std::string_view::npos) {
    ec.clear();
    v = parseDocument(replaceLoneSurrogates(text), ec, sp, infinite);
  }
  return v;
}

}  // namespace

Inbound classify(std::string_view text, const bj::storage_ptr& sp) {
  Inbound in{Inbound::Kind::Malformed, bj::object(sp)};
  boost::system::error_code ec;
  bool infinite = false;
  bj::value v = parseMessage(text, ec, sp, infinite);
  if (ec || !(v.is_object() || v.is_null()) || infinite) return in;
  if (v.is_object()) in.body = std::move(v.get_object());
  std::string type = textMember(in.body, "type");
  if (type == "join") {
    in.kind = Inbound::Kind::Join;
  } else if (type == "leave") {
    in.kind = Inbound::Kind::Leave;
  } else {
    auto* payload = in.body.if_contains("payload");
    std::string payloadType = payload && payload->is_object() ? textMember(payload->get_object(), "type") : "";
    in.kind = payloadType == "chat"              ? Inbound::Kind::Chat
              : payloadType == "request_history"   ? Inbound::Kind::RequestHistory
              : payloadType == "request_open_runs" ? Inbound::Kind::RequestOpenRuns
                                                   : Inbound::Kind::Route;
  }
  return in;
}

}  // namespace halyx::protocol
