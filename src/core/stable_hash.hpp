// A hash of text that is the same in every process and every build (FNV-1a, 64 bits), for what
// several processes must agree on: a session's partition, the byte that locks a session file.
#pragma once

#include <cstdint>
#include <string_view>

namespace halyx {

constexpr uint64_t stableHash(std::string_view text, uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace halyx
