// Any bytes as a session file: reading never crashes, and a file that reads is written back
// stably (writing what was read, reading that and writing again gives the same text), so no
// recorded conversation changes by being loaded and saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/session_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halyx::storage;
  auto doc = decodeSessionFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  std::string once = encodeSessionFile(*doc);
  auto again = decodeSessionFile(once);
  if (!again || encodeSessionFile(*again) != once) std::abort();
  return 0;
}
