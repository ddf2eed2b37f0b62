// Everything wrong with a server configuration and the files it names, for `halyx check-config`:
// the same decoders the server starts with, read to the end instead of stopping at the first
// problem, plus what the server would only meet later (the channel files, the log directory).
#pragma once

#include <string>
#include <vector>

#include "core/config_problems.hpp"

namespace halyx {

// The problems in the order met: the configuration file (named as given), the agent keys file,
// the channel directory and each of its *.yaml files (in name order), the log directory.
std::vector<ConfigProblem> checkConfig(const std::string& path);

// "FILE:LINE: text", or "FILE: text" for a problem with no line.
std::string problemLine(const ConfigProblem& p);

}  // namespace halyx
