// The `check-config` command.
#pragma once

#include <ostream>
#include <string>

#include "core/error.hpp"

namespace halyx {

// Writes each problem of the configuration and the files it names as "FILE:LINE: text" and fails
// when there is any; writes "ok" when there is none. Starts no logging and opens no database.
Status checkConfigAction(const std::string& configPath, std::ostream& out);

}  // namespace halyx
