#include "platform/sha256.hpp"

#include <openssl/sha.h>

namespace halyx::sha256 {

std::string digest(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string hexPrefix(std::string_view data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string d = digest(data), out;
  for (size_t i = 0; i < n && i < d.size(); ++i) {
    auto c = static_cast<unsigned char>(d[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace halyx::sha256
