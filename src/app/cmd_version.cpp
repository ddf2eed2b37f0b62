/*
 * Streams the version line from two constants and returns success without checking the stream.
 */
#include "app/cmd_version.hpp"

#include "app/version.hpp"

namespace halyx {

Status versionAction(std::ostream& out) {
  out << "V" << kRevision << "." << kCommit << "\n";
  return {};
}

}  // namespace halyx
