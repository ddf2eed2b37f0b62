// Names that clients choose and that become file or directory names (channels, sessions): each
// must be one harmless path component, so that no name can reach outside its own directory.
#pragma once

#include <cstddef>
#include <string_view>

namespace halyx {

// The longest name kept on disk, in bytes; file systems allow 255.
inline constexpr size_t kMaxNameBytes = 128;

// False for a name with '/', '\', NUL or another control character, for "." and "..", and for
// one longer than kMaxNameBytes. The empty name passes: callers decide what it means.
bool isSafePathComponent(std::string_view name);

}  // namespace halyx
