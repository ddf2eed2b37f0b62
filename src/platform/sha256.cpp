/*
 * Computes SHA-256 digests with OpenSSL, as raw bytes or hexadecimal.
 */
#include "platform/sha256.hpp"

#include <openssl/sha.h>

#include "core/text_forms.hpp"

namespace halyx::sha256 {

std::string digest(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// n counts bytes, not digits: 4 gives 8 digits, and anything above 32 gives the whole digest.
std::string hexPrefix(std::string_view data, size_t n) { return text::hex(std::string_view(digest(data)).substr(0, n)); }

}  // namespace halyx::sha256
