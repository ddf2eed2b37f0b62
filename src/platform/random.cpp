#include "platform/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "core/text_forms.hpp"

namespace halyx::random {

std::string bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the random source failed");
  return out;
}

std::string hex(size_t n) { return text::hex(bytes(n)); }

namespace {

// Random bytes for identifiers, drawn from the generator in blocks: one call per 256 ids
// instead of one per id. The block is per thread, so no lock is shared.
std::string idBytes(size_t n) {
  constexpr size_t kBlock = 4096;
  thread_local std::string block;
  thread_local size_t used = kBlock;
  if (n > kBlock) return bytes(n);
  if (used + n > block.size()) {
    block = bytes(kBlock);
    used = 0;
  }
  std::string out = block.substr(used, n);
  // Spent bytes are wiped so they never linger in memory.
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(used), block.begin() + static_cast<std::ptrdiff_t>(used + n), '\0');
  used += n;
  return out;
}

}  // namespace

std::string uuid4() {
  std::string b = idBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Every routed message gets one: plain hex digits with the dashes put in, not printf.
  std::string out = text::hex(b);
  for (size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

}  // namespace halyx::random
