// SHA-256 digests.
#pragma once

#include <string>
#include <string_view>

namespace halyx::sha256 {

// The 32-byte digest.
std::string digest(std::string_view data);
// The first n bytes of the digest as lower-case hexadecimal.
std::string hexPrefix(std::string_view data, size_t n);

}  // namespace halyx::sha256
