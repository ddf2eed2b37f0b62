// Random values from the system's cryptographic source: UUIDs, tokens, salts.
#pragma once

#include <string>

namespace halyx::random {

// A version-4 UUID, 36 lower-case characters.
std::string uuid4();
// n random bytes as 2n lower-case hexadecimal digits.
std::string hex(size_t n);
std::string bytes(size_t n);

}  // namespace halyx::random
