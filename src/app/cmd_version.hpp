// The `version` command.
#pragma once

#include <ostream>

#include "core/error.hpp"

namespace halyx {

// Writes "V<revision>.<commit>" and a line feed; reads no configuration.
Status versionAction(std::ostream& out);

}  // namespace halyx
