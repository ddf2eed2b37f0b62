/*
 * Turns a message and its name/value arguments into the text of one log record, along two paths.
 * On the general path, buildItem makes a map of the arguments and lets the message's placeholders
 * consume entries, then formatRecord writes the message with the remaining entries below it.
 * formatPlainRecord is the short path for one-line records: it skips the map, and false tells its
 * caller to take the general path. The rules on cleaning and substitution exist on both paths, so
 * a change to one must be matched in the other.
 */
#include "foundation/logger/record.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/stacktrace.hpp"

namespace halyx::logger {
namespace {

bool isUnicodeSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\v': case '\f': case ' ': case 0x85: case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The canonical hex dump: offset, sixteen bytes in hex, the printable characters between bars.
std::vector<std::string> hexDump(std::string_view data) {
  std::vector<std::string> lines;
  for (size_t off = 0; off < data.size(); off += 16) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "%08zx ", off);
    std::string line(buf, n);
    std::string chars;
    for (size_t k = 0; k < 16; ++k) {
      if (k == 8) line += ' ';
      if (off + k < data.size()) {
        unsigned char c = static_cast<unsigned char>(data[off + k]);
        std::snprintf(buf, sizeof buf, " %02x", c);
        line += buf;
        chars += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
      } else {
        line += "   ";
      }
    }
    line += "  |" + chars + "|";
    lines.push_back(std::move(line));
  }
  return lines;
}

AttrValue fromLines(std::vector<std::string> lines) {
  if (lines.size() == 1) return Line{std::move(lines[0])};
  return Lines{std::move(lines)};
}

bool isText(const LogValue& v) { return v.kind == LogValue::Kind::Text; }

}  // namespace

std::vector<std::string> strs(std::string_view s) {
  // Most texts are printable ASCII on one line: nothing to clean.
  bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (plain && (s.empty() || s.back() != ' ')) return {std::string(s)};
  // Trailing breaks go first, so "a\n" is one line and not "a" plus an empty one. Text made of
  // blanks alone ends as one empty line.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;  // CR LF counts as one break
    text::Rune r = text::decodeRune(s, i);
    if (r.cp == '\r' || r.cp == '\n') {
      lines.emplace_back();
    } else if (r.cp >= 0 && isUnicodeSpace(r.cp)) {
      lines.back() += ' ';
    } else if (r.cp >= 0 && text::isPrintable(static_cast<uint32_t>(r.cp))) {
      lines.back().append(s.substr(i, r.len));
    }
    // Unprintable characters and negative code points match no branch above, so their bytes are
    // passed over without being copied.
    i += r.len;
  }
  return lines;
}

AttrValue stringify(const LogValue& v) {
  using K = LogValue::Kind;
  switch (v.kind) {
    case K::Null: return Line{"<nil>"};
    case K::Int: return Line{std::to_string(v.i)};
    case K::Uint: return Line{std::to_string(v.u)};
    case K::Float: return Line{text::logFloat(v.re)};
    case K::Complex: {
      std::string im = text::logFloat(v.im);
      if (im[0] != '-' && im[0] != '+') im.insert(im.begin(), '+');
      return Line{"(" + text::logFloat(v.re) + im + "i)"};
    }
    case K::Bool: return Line{v.b ? "true" : "false"};
    case K::Addr: {
      char buf[24];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v.u));
      return Line{buf};
    }
    case K::Time: return Line{text::rfc3339(v.time)};
    case K::Bytes: return RawBytes{v.text};
    case K::Text: {
      AttrValue a = fromLines(strs(v.view));
      // buildItem reads this mark to tell the text "1" from the number 1 when it looks for a trace
      // level.
      if (auto* l = std::get_if<Line>(&a)) l->fromText = true;
      return a;
    }
    case K::Error:
    case K::Stringer:
    case K::Other: return fromLines(strs(v.text));
    case K::Ref: return Ref{v.ref};
  }
  return Unconverted{};
}

// A later duplicate replaces the earlier value. A name that is not text ends the parse, so the
// arguments "a", 1, 2, "b" give a and "!BADKEY", and "b" is lost.
Attrs parsePairs(std::span<const LogValue> args) {
  Attrs attrs;
  for (size_t k = 0; k + 1 < args.size(); k += 2) {
    if (!isText(args[k])) {
      attrs["!BADKEY"] = Unconverted{};
      break;
    }
    attrs[std::string(args[k].view)] = stringify(args[k + 1]);
  }
  return attrs;
}

namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The placeholder names of msg in order of appearance ("{{" word characters "}}").
std::vector<std::string_view> placeholders(std::string_view msg) {
  std::vector<std::string_view> names;
  for (size_t pos = msg.find("{{"); pos != std::string_view::npos; pos = msg.find("{{", pos + 1)) {
    size_t end = pos + 2;
    while (end < msg.size() && isWordChar(msg[end])) ++end;
    // After a match, pos is left on the last closing brace and the search resumes right behind it.
    // After a failed one it moves on by one character, so "{{{a}}" still yields a.
    if (end > pos + 2 && msg.substr(end, 2) == "}}") {
      names.push_back(msg.substr(pos + 2, end - pos - 2));
      pos = end + 1;
    }
  }
  return names;
}

std::optional<std::string> replacementFor(const AttrValue& v) {
  if (auto* l = std::get_if<Line>(&v)) return l->text;
  if (auto* ls = std::get_if<Lines>(&v)) {
    std::string joined;
    for (size_t k = 0; k < ls->lines.size(); ++k) joined += (k ? "\n" : "") + ls->lines[k];
    return joined;
  }
  if (auto* b = std::get_if<RawBytes>(&v)) return text::hex(b->data);
  return std::nullopt;
}

}  // namespace

// Names come from msg, but replacements are made in the working copy, so a value can bring in a
// placeholder that a later name fills: "{{a}} {{b}}" with a = "{{b}}" and b = "x" ends as "x x". A
// name listed twice is finished on its first turn.
std::string substitute(std::string_view msg, Attrs& attrs) {
  std::string out(msg);
  for (std::string_view name : placeholders(msg)) {
    auto found = attrs.find(std::string(name));
    if (found == attrs.end()) continue;
    // The text is copied out before erase invalidates found. An attribute without replacement
    // text, such as a Ref, is erased too, and its placeholder stays in the message.
    std::optional<std::string> replacement = replacementFor(found->second);
    attrs.erase(found);
    if (!replacement) continue;
    std::string whole = "{{" + std::string(name) + "}}";
    // The search resumes behind the inserted text, so a value that contains its own placeholder
    // cannot make this loop endless.
    for (size_t pos = out.find(whole); pos != std::string::npos; pos = out.find(whole, pos + replacement->size()))
      out.replace(pos, whole.size(), *replacement);
  }
  return out;
}

LogItem buildItem(std::string_view msg, std::span<const LogValue> args, int defaultTrace) {
  LogItem item{std::chrono::system_clock::now(), {}, parsePairs(args)};
  // Placeholders are filled before the trace level is read, so a message containing {{trace}} uses
  // up that attribute and the default level applies.
  item.mesg = substitute(msg, item.attrs);
  int level = defaultTrace;
  if (auto it = item.attrs.find("trace"); it != item.attrs.end()) {
    // A one-line text is removed even when it is not 0, 1 or 2, and the default level then stands.
    // A number or a boolean stays as an ordinary attribute.
    if (auto* l = std::get_if<Line>(&it->second); l && l->fromText) {
      if (l->text == "0" || l->text == "1" || l->text == "2") level = l->text[0] - '0';
      item.attrs.erase(it);
    } else if (std::holds_alternative<Lines>(it->second)) {
      item.attrs.erase(it);
    }
  }
  if (level > 0) {
    // Frames of the logger itself are left out, so the first frame is Log's caller.
    auto frames = stacktrace::capture({"/foundation/logger/"}, level == 1 ? 1 : 0);
    item.attrs["callstack"] = Lines{std::move(frames)};
  }
  return item;
}

namespace {

void writeLines(std::string& out, const std::vector<std::string>& lines, std::string_view indent) {
  out += "|\n";
  for (const auto& l : lines) {
    out += indent;
    out += l;
    out += '\n';
  }
}

void writeValue(std::string& out, const AttrValue& v) {
  if (auto* l = std::get_if<Line>(&v)) {
    out += l->text;
    out += '\n';
  } else if (auto* ls = std::get_if<Lines>(&v)) {
    writeLines(out, ls->lines, "    ");
  } else if (auto* b = std::get_if<RawBytes>(&v)) {
    writeLines(out, hexDump(b->data), "    ");
  } else if (auto* r = std::get_if<Ref>(&v)) {
    writeValue(out, r->target ? stringify(*r->target) : AttrValue{Line{"<nil>"}});
  } else {
    out += '\n';
  }
}

}  // namespace

void formatRecord(const LogItem& item, std::string& out) {
  out += "- ";
  text::appendLogStamp(item.when, out);
  out += ": ";
  // Cleaned again after substitution, because values can bring line breaks into the message, as
  // replacementFor does when it joins lines.
  auto lines = strs(item.mesg);
  if (lines.size() == 1) {
    out += lines[0];
    out += '\n';
  } else {
    writeLines(out, lines, "  ");
  }
  const Lines* callstack = nullptr;
  for (const auto& [name, value] : item.attrs) {
    if (name == "callstack") {
      // Held back so that the frames come last, whatever the name order of the map. A callstack
      // that is not Lines, such as a caller's one-line text, is written as an ordinary attribute.
      callstack = std::get_if<Lines>(&value);
      if (callstack) continue;
    }
    out += "  ";
    out += name;
    out += ": ";
    writeValue(out, value);
  }
  if (callstack) {
    out += "  callstack:\n";
    for (const auto& f : callstack->lines) {
      out += "  - ";
      out += f;
      out += '\n';
    }
  }
}

}  // namespace halyx::logger

namespace halyx::logger {

namespace {

// Whether every byte of s is printable ASCII (and, with noBrace, none is '{'), eight bytes at a
// time: values and messages are checked on every record.
bool printableWords(std::string_view s, bool noBrace) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  auto bad = [&](uint64_t x) {
    // Each test leaves its verdict in the high bit of a byte: 0x0A - 0x20 wraps to 0xEA, 0x7F + 1
    // gives 0x80, and a '{' turned to zero by the XOR wraps to 0xFF. A borrow or carry can mark
    // the neighbouring byte wrongly, but it starts at a byte that is itself bad, so the answer for
    // the word holds.
    uint64_t below = (x - kOnes * 0x20) & ~x;           // a byte under 0x20 (or 0x80 and up)
    uint64_t above = (x + kOnes * (0x7F - 0x7E)) | x;   // a byte over 0x7E
    uint64_t brace = x ^ (kOnes * '{');
    uint64_t isBrace = noBrace ? (brace - kOnes) & ~brace : 0;
    return ((below | above | isBrace) & kHighs) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (bad(x)) return false;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < 0x20 || c >= 0x7F || (noBrace && c == '{')) return false;
  }
  return true;
}

// A value that reads back unchanged as one line of a record.
bool plainLine(std::string_view s) {
  // The general path would trim a trailing space. Braces are refused because substitute would
  // search an inserted value for later placeholders, which the single pass does not do.
  if (!s.empty() && s.back() == ' ') return false;
  return printableWords(s, true);
}

// The text of a value that fits a one-line record: a text that is plain, or a number or boolean
// written into `scratch`.
bool plainValue(const LogValue& v, char (&scratch)[24], std::string_view& text) {
  using K = LogValue::Kind;
  switch (v.kind) {
    // The result is a view into v or scratch, so both must outlive it. A 64-bit integer needs at
    // most 20 characters, sign included, and to_chars adds no terminator.
    case K::Text: text = v.view; return plainLine(text);
    case K::Int: text = {scratch, std::to_chars(scratch, scratch + sizeof scratch, v.i).ptr}; return true;
    case K::Uint: text = {scratch, std::to_chars(scratch, scratch + sizeof scratch, v.u).ptr}; return true;
    case K::Bool: text = v.b ? "true" : "false"; return true;
    default: return false;
  }
}

// A message split into literal runs and {{name}} placeholders, as the one-pass layout reads it.
struct Template {
  struct Piece {
    uint32_t at, size;  // a run of the message, or the name inside a placeholder
    bool placeholder;
  };
  std::string text;  // the message itself, telling messages that share an address apart
  std::vector<Piece> pieces;
  bool printable = true;  // every literal run is printable ASCII
};

// "a {{b}} c" becomes the run (0, 2), the name (4, 1) and the run (7, 2). Offsets, unlike
// pointers, still fit when equal text arrives from another address.
void parseTemplate(std::string_view msg, Template& t) {
  t.text.assign(msg);
  t.pieces.clear();
  t.printable = true;
  auto literal = [&](size_t from, size_t to) {
    if (to == from) return;
    t.printable = t.printable && printableWords(msg.substr(from, to - from), false);
    if (!t.pieces.empty() && !t.pieces.back().placeholder && t.pieces.back().at + t.pieces.back().size == from)
      t.pieces.back().size += static_cast<uint32_t>(to - from);
    else
      t.pieces.push_back({static_cast<uint32_t>(from), static_cast<uint32_t>(to - from), false});
  };
  for (size_t i = 0; i < msg.size();) {
    size_t open = msg.find("{{", i);
    if (open == std::string_view::npos) {
      literal(i, msg.size());
      break;
    }
    literal(i, open);
    size_t end = open + 2;
    while (end < msg.size() && isWordChar(msg[end])) ++end;
    if (end > open + 2 && msg.substr(end, 2) == "}}") {
      t.pieces.push_back({static_cast<uint32_t>(open + 2), static_cast<uint32_t>(end - open - 2), true});
      i = end + 2;
    } else {
      literal(open, open + 1);  // not a placeholder: the next brace may open one
      i = open + 1;
    }
  }
}

// The template of msg, parsed once per message text and thread: log messages are nearly all
// literals, logged again and again from the same address.
const Template& templateOf(std::string_view msg) {
  constexpr size_t kSlots = 128;
  constexpr size_t kLongestKept = 512;  // longer ones are built texts, not worth keeping
  thread_local Template slots[kSlots];
  thread_local Template scratch;
  if (msg.size() > kLongestKept) {
    parseTemplate(msg, scratch);
    return scratch;
  }
  // The address just picks a slot: 0x1008 >> 3 is 513, which lands in slot 1. The text comparison
  // decides, since messages can share a slot. The returned reference holds until a later call on
  // this thread parses into the same slot.
  Template& t = slots[(reinterpret_cast<uintptr_t>(msg.data()) >> 3) % kSlots];
  if (t.text.size() != msg.size() || std::memcmp(t.text.data(), msg.data(), msg.size()) != 0) parseTemplate(msg, t);
  return t;
}

}  // namespace

bool formatPlainRecord(text::SysTime when, std::string_view msg, std::span<const LogValue> args, std::string& out) {
  std::string prefix = "- ";
  text::appendLogStamp(when, prefix);
  prefix += ": ";
  return formatPlainRecord(std::string_view(prefix), msg, args, out);
}

// With the prefix "- T: ", the message "user {{id}} in" and the pair "id", 7, out gains "- T: user
// 7 in" and a line feed. The refusals before the layout starts have not touched out; the one after
// it cuts out back to its old size.
bool formatPlainRecord(std::string_view prefix, std::string_view msg, std::span<const LogValue> args,
                       std::string& out) {
  constexpr size_t kMaxPairs = 8;
  size_t pairs = args.size() / 2;
  if (args.size() % 2 != 0 || pairs > kMaxPairs) return false;
  // Trivial pieces, not string_views, so that the arrays are not cleared on every record.
  struct Piece {
    const char* data;
    size_t size;
    std::string_view sv() const { return {data, size}; }
    void set(std::string_view s) { data = s.data(), size = s.size(); }
  };
  Piece names[kMaxPairs];
  Piece values[kMaxPairs];
  char scratch[kMaxPairs][24];
  bool used[kMaxPairs] = {};
  size_t valueBytes = 0;
  for (size_t k = 0; k < pairs; ++k) {
    if (!isText(args[2 * k])) return false;
    std::string_view name = args[2 * k].view, value;
    // buildItem and formatRecord treat trace and callstack specially, and basename selects the log
    // file of a rotating sink.
    if (name == "trace" || name == "basename" || name == "callstack") return false;
    for (size_t j = 0; j < k; ++j)
      if (names[j].sv() == name) return false;
    if (!plainValue(args[2 * k + 1], scratch[k], value)) return false;
    names[k].set(name);
    values[k].set(value);
    valueBytes += value.size();
  }
  const Template& t = templateOf(msg);
  if (!t.printable) return false;
  size_t start = out.size();
  out.reserve(start + prefix.size() + msg.size() + valueBytes + 1);
  out += prefix;
  size_t mesgStart = out.size();
  for (const Template::Piece& piece : t.pieces) {
    std::string_view run = msg.substr(piece.at, piece.size);
    if (!piece.placeholder) {
      out += run;
      continue;
    }
    size_t k = 0;
    while (k < pairs && names[k].sv() != run) ++k;
    if (k < pairs) {
      out += values[k].sv();
      used[k] = true;
    } else {
      out += "{{";
      out += run;
      out += "}}";
    }
  }
  // Measuring from mesgStart keeps the space that ends the prefix out of the test, so an empty
  // message passes. A message ending in a space has to go through strs to be trimmed.
  bool plain = out.size() == mesgStart || out.back() != ' ';
  // A pair that no placeholder used belongs on a line of its own below the message, which
  // formatRecord writes.
  if (!plain || !std::all_of(used, used + pairs, [](bool u) { return u; })) {
    out.resize(start);
    return false;
  }
  out += '\n';
  return true;
}

}  // namespace halyx::logger
