// The process's limit of open descriptors.
#pragma once

namespace halyx::platform {

// Raises the soft limit of open descriptors to the hard limit. Every client connection holds a
// descriptor, and a request waiting on an outside service holds a second one; the usual soft
// default (1,024) would refuse connections long before the server is busy. Returns the limit
// now in force.
long raiseOpenFileLimit();

}  // namespace halyx::platform
