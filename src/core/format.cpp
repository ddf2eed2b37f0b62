/*
 * Expands a format in one pass over its characters, with `next` as the position in the converted
 * arguments. Mistakes in the format leave a marker in the text instead of failing, and surplus
 * arguments are ignored.
 */
#include "core/format.hpp"

#include <cstdio>

namespace halyx {

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args, std::optional<Error>* cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone '%' at the end is copied as it is, so a verb character can be read below.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    // "%[2]v" names its argument; the ones after it follow on from there.
    if (fmt[i + 1] == '[') {
      size_t close = fmt.find(']', i + 2);
      size_t n = 0;
      bool digits = close != std::string_view::npos && close > i + 2 && close + 1 < fmt.size();
      for (size_t k = i + 2; digits && k < close; ++k) {
        if (fmt[k] < '0' || fmt[k] > '9') digits = false;
        else n = n * 10 + static_cast<size_t>(fmt[k] - '0');
      }
      // Nothing is consumed for a bad index: the verb after ']' is skipped, and without a ']' the
      // rest of the format is dropped.
      if (!digits || n == 0 || n > args.size()) {
        out += "%!(BADINDEX)";
        i = close == std::string_view::npos ? fmt.size() - 1 : close + (close + 1 < fmt.size() ? 1 : 0);
        continue;
      }
      // For "%[2]s", n is 2, so next becomes 1 and i stops on ']', leaving 's' as the verb.
      next = n - 1;
      i = close;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'q':
        out += text::quote(a.text);
        break;
      case 'x':
        if (a.isInteger) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", a.integer);
          out += buf;
        } else {
          out += text::hex(a.text);
        }
        break;
      case 'w':
        // Later %w errors only add their text.
        if (cause && a.error && !*cause) *cause = a.error;
        out += a.text;
        break;
      default:
        out += a.text;
    }
  }
  return out;
}

}  // namespace halyx
