// The agent keys a configuration names: the `api_keys` entries (plain keys, or mappings of key,
// name, channels and rate), those of the `api_keys_file` they are joined with, and "${VAR}"
// references in key values. Read at start-up and again when the keys are reloaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "auth/apikey.hpp"
#include "core/config_problems.hpp"
#include "core/error.hpp"

namespace halyx {

struct Config;

// Decodes a list of key entries (`where` names it in errors: "api_keys" or the keys file) and
// appends them to `out`; an absent or null node adds nothing. A key's "${VAR}" references are
// put in here: an unset or empty variable is an error naming the variable. No error text ever
// holds a key's value.
// Every invalid entry is noted in `problems` and left out; `lines`, when given, gets the line of
// each entry appended to `out`.
void decodeAgentKeys(const YAML::Node& list, std::string_view where, std::vector<auth::AgentKey>* out,
                     ConfigProblems& problems, std::vector<int>* lines = nullptr);
// The same, failing with the first invalid entry.
Status decodeAgentKeys(const YAML::Node& list, std::string_view where, std::vector<auth::AgentKey>* out);

// Appends the entries of cfg's `api_keys_file` (relative to the configuration file) to its
// `apiKeys`; nothing when no file is named.
Status readAgentKeysFile(Config& cfg);
// The same, noting each problem (named with the keys file's path) in `problems`; `lines` as for
// decodeAgentKeys.
void readAgentKeysFile(Config& cfg, ConfigProblems& problems, std::vector<int>* lines = nullptr);

// The keys as the configuration file and its keys file say now, for a reload; every failure
// (unreadable file, an invalid entry, no key at all) is an error.
Result<std::vector<auth::AgentKey>> loadAgentKeys(const std::string& configFile);

}  // namespace halyx
