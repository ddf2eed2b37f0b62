// The build's version: a revision number and the abbreviated commit identifier.
#pragma once

namespace halyx {

inline constexpr const char* kRevision = "62";
inline constexpr const char* kCommit = "37fab80";

}  // namespace halyx
