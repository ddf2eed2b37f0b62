/*
 * Cleans paths by splitting them at slashes and keeping the surviving elements on a stack, and
 * decodes percent escapes separately. Neither cleaning function touches the file system or decodes
 * escapes.
 */
#include "core/path_clean.hpp"

#include <vector>

namespace halyx {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // "a/../../b" pushes a, pops it, keeps the second ".." and gives "../b"; the rooted
      // "/a/../../b" drops that ".." and gives "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);  // a relative path keeps leading ".." elements
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  // Rooting comes first, so that leading ".." elements are dropped rather than kept.
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = cleanPath(rooted);
  // Keep a trailing slash, but never double the root's.
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

// Decodes once: "%2541" becomes "%41". On failure, out holds what was decoded up to the bad
// escape.
bool percentDecode(std::string_view in, std::string* out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // Both hex digits must lie inside the input.
    if (i + 2 >= in.size()) return false;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace halyx
