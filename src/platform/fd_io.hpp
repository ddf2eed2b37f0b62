// Writing whole buffers to file descriptors.
#pragma once

#include <string_view>

namespace halyx::fdio {

// Writes every byte, retrying short writes and interrupted calls. Returns 0, or the errno of the
// failed write.
int writeAll(int fd, std::string_view bytes);

}  // namespace halyx::fdio
