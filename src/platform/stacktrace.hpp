// Call-stack capture for log records and failure reports, with source files and lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halyx::stacktrace {

// Frames from the caller outwards as "(path:line) function". Frames of the C runtime, frames
// without source information and frames whose source path contains one of `skipPaths` (the
// reporting component's own files) are left out. At most `maxFrames` frames are returned
// (0 means all).
std::vector<std::string> capture(const std::vector<std::string_view>& skipPaths, size_t maxFrames = 0);

}  // namespace halyx::stacktrace
