// "${NAME}" references to environment variables inside configuration values, so that secrets
// can live in the environment instead of in a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halyx {

struct EnvExpansion {
  std::string text;                  // the value with every set variable put in
  std::vector<std::string> missing;  // names referred to that are unset or empty, in order
};

// The value of a variable, or null when it is unset.
using EnvLookup = std::function<const char*(const std::string& name)>;

// Replaces each "${NAME}" (NAME: one or more characters other than "}"), left to right, by the
// variable's value; the values are not scanned again. A reference to a variable that is unset or
// empty stays as written and is listed in `missing`: callers decide whether that is an error.
EnvExpansion expandEnvRefs(std::string_view value, const EnvLookup& lookup = {});

}  // namespace halyx
