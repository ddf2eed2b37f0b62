/*
 * Tests length and reserved names first, then each byte; bytes above 0x7f pass.
 */
#include "core/safe_name.hpp"

namespace halyx {

bool isSafePathComponent(std::string_view name) {
  if (name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace halyx
