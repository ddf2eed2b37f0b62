// Time values as the database holds them: the stores' written form, and every form read back.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text_forms.hpp"

namespace halyx::dbtime {

// Local time as "2025-03-14 09:30:12.045 +0800 CST" (fraction trimmed, none when zero).
std::string storeForm(text::SysTime t);

// Reads a DATETIME text: the stores' form (a trailing "m=..." note ignored), date and time with
// an optional fraction and a ±hh:mm offset (space or "T" between), the same without offset, date
// and time to the minute, or a bare date. A trailing "Z" means UTC, as does a missing offset.
Result<text::SysTime> parse(std::string_view s);

}  // namespace halyx::dbtime
