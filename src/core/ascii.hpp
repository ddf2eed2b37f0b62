// ASCII case and blank handling for protocol texts (header names, media types, tokens): bytes
// outside A-Z are never changed, whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace halyx::ascii {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Without leading and trailing spaces and tabs.
inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace halyx::ascii
