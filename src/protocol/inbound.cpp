#include "protocol/inbound.hpp"

#include <cmath>
#include <vector>

#include <boost/json.hpp>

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

// Whether the text may hold a number too large for a 64-bit float: a number (outside strings)
// with an exponent, or with more digits than the largest finite one has. Spares the walk below
// for nearly every message.
bool mayHoldHugeNumber(std::string_view text) {
  bool inString = false;
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 308) return true;
    } else if ((c == 'e' || c == 'E') && digits > 0) {
      return true;
    } else if (c != '.') {
      digits = 0;
    }
  }
  return false;
}

// Whether a number in the tree is too large for a 64-bit float (read as infinity). Walks without
// recursion: nesting may be as deep as a message is long.
bool hasInfiniteNumber(const bj::value& root) {
  std::vector<const bj::value*> pending{&root};
  while (!pending.empty()) {
    const bj::value* v = pending.back();
    pending.pop_back();
    if (v->is_double()) {
      if (!std::isfinite(v->get_double())) return true;
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) pending.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& kv : v->get_object()) pending.push_back(&kv.value());
    }
  }
  return false;
}

bj::value parseMessage(std::string_view text, boost::system::error_code& ec) {
  bj::parse_options options;
  options.max_depth = text.size();  // any nesting that fits in the message
  bj::value v = bj::parse(text, ec, {}, options);
  if (ec && text.find("\\u") != std::string_view::npos) {
    ec.clear();
    v = bj::parse(replaceLoneSurrogates(text), ec, {}, options);
  }
  return v;
}

}  // namespace

Inbound classify(std::string_view text) {
  Inbound in;
  boost::system::error_code ec;
  bj::value v = parseMessage(text, ec);
  if (ec || !(v.is_object() || v.is_null()) ||
      (mayHoldHugeNumber(text) && hasInfiniteNumber(v)))
    return in;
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
