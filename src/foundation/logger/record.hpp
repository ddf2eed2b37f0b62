// One log record: the substituted message, its converted attributes, and its text layout.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/logger/value.hpp"

namespace halyx::logger {

// An attribute after conversion.
struct Line {
  std::string text;
  bool fromText = false;  // converted from a text value (not a number, error, ...)
};
struct Lines {
  std::vector<std::string> lines;
};
struct RawBytes {
  std::string data;
};
struct Ref {
  std::shared_ptr<const LogValue> target;  // null: an absent value
};
struct Unconverted {};  // only "!BADKEY" holds one; written as an empty value
using AttrValue = std::variant<Line, Lines, RawBytes, Ref, Unconverted>;
using Attrs = std::map<std::string, AttrValue>;

struct LogItem {
  text::SysTime when;
  std::string mesg;
  Attrs attrs;
};

// `strs`: trailing blanks removed, CR LF and CR made LF, other white space made one space,
// non-printable characters dropped, then split into lines.
std::vector<std::string> strs(std::string_view s);

// Pairs to attributes (a trailing name is ignored; a name that is not text becomes "!BADKEY").
Attrs parsePairs(std::span<const LogValue> args);
// Converts a value as attributes hold it.
AttrValue stringify(const LogValue& v);
// Fills {{name}} placeholders from the attributes, removing each named attribute.
std::string substitute(std::string_view msg, Attrs& attrs);

// Builds the record for one call: pairs, placeholders, then the trace level and call stack.
LogItem buildItem(std::string_view msg, std::span<const LogValue> args, int defaultTrace);

// `Flush`: appends the record's text layout to out.
void formatRecord(const LogItem& item, std::string& out);

// The common record in one pass, without the attribute map: every value is plain text or a
// number, every name is a placeholder of the message, and the result is one printable line.
// False (with out unchanged) when the record needs the general path.
bool formatPlainRecord(text::SysTime when, std::string_view msg, std::span<const LogValue> args, std::string& out);
// The same with the record's opening ("- " time stamp ": ") laid out already.
bool formatPlainRecord(std::string_view prefix, std::string_view msg, std::span<const LogValue> args, std::string& out);

}  // namespace halyx::logger
