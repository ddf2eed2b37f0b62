// Times as the PostgreSQL tables hold them: nanoseconds since 1970-01-01 UTC in a bigint,
// exact to the nanosecond that the session files and the index carry.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/text_forms.hpp"

namespace halyx::storage {

inline int64_t toNanos(text::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline text::SysTime fromNanos(int64_t ns) {
  return text::SysTime(std::chrono::duration_cast<text::SysTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace halyx::storage
