/*
 * Expands references in one forward pass: `i` marks the first input character not yet copied, and
 * each turn copies up to the next reference and moves past it.
 */
#include "core/env_refs.hpp"

#include <cstdlib>

namespace halyx {

EnvExpansion expandEnvRefs(std::string_view s, const EnvLookup& lookup) {
  EnvExpansion out;
  size_t i = 0;
  for (;;) {
    size_t start = s.find("${", i);
    // A name runs to the first "}", so "${A${B}" looks up "A${B".
    size_t close = start == std::string_view::npos ? std::string_view::npos : s.find('}', start + 2);
    if (close == std::string_view::npos) break;
    if (close == start + 2) {  // "${}" names nothing: look again after its "$"
      out.text.append(s, i, start + 1 - i);
      i = start + 1;
      continue;
    }
    out.text.append(s, i, start - i);
    std::string name(s.substr(start + 2, close - start - 2));
    const char* value = lookup ? lookup(name) : std::getenv(name.c_str());
    if (value && *value) {
      out.text += value;
    } else {
      out.text.append(s, start, close + 1 - start);
      out.missing.push_back(std::move(name));
    }
    i = close + 1;
  }
  // Copies the tail, including a "${" never closed; `i` is at most the input's size, so the append
  // cannot throw for its position.
  out.text.append(s, i, std::string_view::npos);
  return out;
}

}  // namespace halyx
