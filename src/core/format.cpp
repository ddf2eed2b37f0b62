#include "core/format.hpp"

#include <cstdio>

namespace halyx {

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args, std::optional<Error>* cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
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
