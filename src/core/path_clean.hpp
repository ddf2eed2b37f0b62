// Cleaning of slash-separated paths: repeated slashes collapsed, "." dropped, ".." removed
// with the element before it.
#pragma once

#include <string>
#include <string_view>

namespace halyx {

// The shortest equivalent path; "/" for an empty rooted result, "." for an empty relative one.
// A trailing slash is dropped.
std::string cleanPath(std::string_view p);
// The clean form of a URL path: rooted, and keeping a trailing slash.
std::string cleanURLPath(std::string_view p);
// Percent-decoding; false when an escape is malformed.
bool percentDecode(std::string_view in, std::string* out);

}  // namespace halyx
