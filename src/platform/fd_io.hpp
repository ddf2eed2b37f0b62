// Reading and writing whole buffers through file descriptors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halyx::fdio {

// Writes every byte, retrying short writes and interrupted calls. Returns 0, or the errno of the
// failed write.
int writeAll(int fd, std::string_view bytes);
// The same for several pieces written one after the other, a few hundred to a system call.
int writeAll(int fd, std::span<const std::string_view> pieces);
// Writes every byte at the offset (pwrite), leaving the file position alone; a write that
// stores nothing counts as EIO.
int writeAllAt(int fd, std::string_view bytes, int64_t offset);

// The whole content of a file (before reading, the thread's wait hook is called).
Result<std::string> readWholeFile(const std::string& path);

}  // namespace halyx::fdio
