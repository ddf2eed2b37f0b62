// Per-channel configuration files: whether the moderator and the secretary work in a channel,
// and their parameters. `default.yaml` stands in for channels without a file of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/config_problems.hpp"
#include "core/error.hpp"

namespace halyx::channelcfg {

struct SecretaryConfig {
  bool enabled = false;
  std::string llmEndpoint;
  std::string llmAPIKey;
  std::string model;
  int64_t compressionThreshold = 0;
  int64_t keepRecentCount = 0;
  std::string compressionPrompt;
};

struct ModeratorConfig {
  bool enabled = false;
  std::string strategy;
  boost::json::object config;  // strategy options; integers and floating-point numbers kept apart
};

struct ChannelConfig {
  std::string id;
  std::string name;
  SecretaryConfig secretary;
  ModeratorConfig moderator;
};

// The directory of the files, set once at start-up; empty means "cfg/channels".
void SetConfigDir(std::string dir);

// Reads the channel's file (or default.yaml) again on every call.
Result<ChannelConfig> LoadChannelConfig(std::string_view channel);

// Decodes one file's content for the channel (its name without "#"), expands environment
// references in three settings and applies the defaults.
Result<ChannelConfig> parseConfig(std::string_view content, const std::string& name);
// The same, noting in `problems` every value of the wrong type (the first fails the parse) and
// what the server passes over: unknown keys, sections that are not mappings, unknown strategies.
Result<ChannelConfig> parseConfig(std::string_view content, const std::string& name, ConfigProblems& problems);
// Replaces ${NAME} by the environment's non-empty value in llm_endpoint, llm_api_key and model.
void replaceEnvVars(ChannelConfig& cfg);

}  // namespace halyx::channelcfg
