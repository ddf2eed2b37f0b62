// The `import` and `export` commands: a data/ directory into the configured PostgreSQL
// database, and the session files back out of it.
#pragma once

#include <ostream>
#include <string>

#include "core/error.hpp"

namespace halyx {

Status importAction(const std::string& configPath, const std::string& fromDir, std::ostream& out);
Status exportAction(const std::string& configPath, const std::string& toDir, std::ostream& out);

}  // namespace halyx
