/*
 * Loads a channel's settings from a YAML file in the configuration directory, with default.yaml
 * standing in for a channel that has none. The text is parsed section by section into a
 * ChannelConfig, then environment references are expanded and remaining gaps are filled with
 * defaults. The moderator's options have no fixed shape, so they are converted to a generic JSON
 * object under limits on depth and size. Problems in the YAML are returned as errors that give a
 * line number.
 */
#include "channel_config/channel_config.hpp"

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <iostream>
#include <mutex>

#include "foundation/logger/log.hpp"
#include "core/env_refs.hpp"
#include "core/path_clean.hpp"
#include "platform/fd_io.hpp"

namespace halyx::channelcfg {
namespace {

// Guards gDir, which may be set while another thread loads a configuration.
std::mutex gDirMutex;
std::string gDir;

// Returns a copy, so the lock is not held while files are read.
std::string configDir() {
  std::lock_guard lk(gDirMutex);
  return gDir.empty() ? "cfg/channels" : gDir;
}

// How deep and how large the moderator's options may be. YAML aliases can make a small file
// stand for a huge tree, or for an endless one (an alias inside its own anchor).
constexpr int kMaxOptionDepth = 64;
constexpr size_t kMaxOptionNodes = 100'000;

// YAML to a generic value: integers stay integers, other numbers become floating point. Throws a
// YAML error past the limits above.
boost::json::value toValue(const YAML::Node& n, size_t& budget, int depth = 0) {
  // Two limits are needed: an alias inside its own anchor runs into the depth limit, while aliases
  // that multiply a shallow tree use up the budget. The top mapping has depth 0, so depth 64 is
  // still accepted and 65 is not.
  if (depth > kMaxOptionDepth || budget == 0)
    throw YAML::Exception(n.Mark(), "the moderator's config is nested deeper than " + std::to_string(kMaxOptionDepth) +
                                        " levels or holds more than " + std::to_string(kMaxOptionNodes) +
                                        " values (an alias that refers to itself?)");
  // The budget is passed by reference, so all branches draw on one total.
  --budget;
  if (n.IsSequence()) {
    boost::json::array a;
    for (const auto& item : n) a.push_back(toValue(item, budget, depth + 1));
    return a;
  }
  if (n.IsMap()) {
    boost::json::object o;
    for (const auto& kv : n) o[kv.first.as<std::string>()] = toValue(kv.second, budget, depth + 1);
    return o;
  }
  if (!n.IsScalar() || n.IsNull()) return nullptr;
  // This test has to come before the conversions, or a quoted "42" would turn into a number.
  if (n.Tag() == "!") return boost::json::value(n.Scalar());  // quoted: always text
  int64_t i;
  double d;
  bool b;
  // The order decides the type: 3 is an integer, 0.5 a floating-point number, true a boolean, and
  // whatever fits none of them stays text. Trying floating point first would turn 3 into 3.0.
  if (YAML::convert<int64_t>::decode(n, i)) return i;
  if (YAML::convert<double>::decode(n, d)) return d;
  if (YAML::convert<bool>::decode(n, b)) return b;
  return boost::json::value(n.Scalar());
}

Error decodeError(const YAML::Node& n, std::string_view key, std::string_view want) {
  // The parser counts lines from 0, people from 1.
  return Error("yaml: line " + std::to_string(n.Mark().line + 1) + ": cannot decode \"" +
               (n.IsScalar() ? n.Scalar() : std::string("a collection")) + "\" into " + std::string(key) + " (" +
               std::string(want) + ")");
}

template <class T>
Status read(const YAML::Node& section, const char* key, T* out, std::string_view want) {
  YAML::Node n = section[key];
  // An absent or null key leaves *out as it was, so the caller's value stands.
  if (!n || n.IsNull()) return {};
  if (n.IsScalar() && YAML::convert<T>::decode(n, *out)) return {};
  return fail(decodeError(n, key, want));
}

}  // namespace

void SetConfigDir(std::string dir) {
  std::lock_guard lk(gDirMutex);
  gDir = std::move(dir);
}

// Only these three secretary fields are expanded; the prompt and the moderator's options keep any
// references as plain text.
void replaceEnvVars(ChannelConfig& cfg) {
  // An unset variable leaves its reference as written: the compressor then reports the key it got.
  for (std::string* field : {&cfg.secretary.llmEndpoint, &cfg.secretary.llmAPIKey, &cfg.secretary.model})
    *field = expandEnvRefs(*field).text;
}

// Works on text alone and reads no channel file itself. An empty document is valid and gives a
// configuration made of defaults.
Result<ChannelConfig> parseConfig(std::string_view content, const std::string& name) {
  ChannelConfig cfg;
  try {
    YAML::Node root = YAML::Load(std::string(content));
    if (root && !root.IsNull()) {
      if (!root.IsMap()) return fail(decodeError(root, "the channel configuration", "a mapping"));
      YAML::Node sec = root["secretary"];
      Status st;
      // A section that is missing or is not a mapping is passed over without an error.
      if (sec && sec.IsMap()) {
        st = read(sec, "enabled", &cfg.secretary.enabled, "a boolean");
        // Each read runs only if the ones before it succeeded, so the first bad value is the one
        // reported.
        if (st) st = read(sec, "llm_endpoint", &cfg.secretary.llmEndpoint, "a text");
        if (st) st = read(sec, "llm_api_key", &cfg.secretary.llmAPIKey, "a text");
        if (st) st = read(sec, "model", &cfg.secretary.model, "a text");
        if (st) st = read(sec, "compression_threshold", &cfg.secretary.compressionThreshold, "an integer");
        if (st) st = read(sec, "keep_recent_count", &cfg.secretary.keepRecentCount, "an integer");
        if (st) st = read(sec, "compression_prompt", &cfg.secretary.compressionPrompt, "a text");
        if (!st) return fail(st.error());
      }
      YAML::Node mod = root["moderator"];
      if (mod && mod.IsMap()) {
        st = read(mod, "enabled", &cfg.moderator.enabled, "a boolean");
        if (st) st = read(mod, "strategy", &cfg.moderator.strategy, "a text");
        if (!st) return fail(st.error());
        if (YAML::Node options = mod["config"]; options && options.IsMap()) {
          size_t budget = kMaxOptionNodes;
          // as_object() cannot fail here, because toValue returns an object for a mapping and the
          // node was checked to be one.
          cfg.moderator.config = toValue(options, budget).as_object();
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // Expansion comes before the defaults, so a model whose reference expands to nothing still gets
  // one.
  replaceEnvVars(cfg);
  // Zero counts as not set: a file that says 0 gets 50 here, and 20 for the recent count below.
  if (cfg.secretary.compressionThreshold == 0) cfg.secretary.compressionThreshold = 50;
  if (cfg.secretary.keepRecentCount == 0) cfg.secretary.keepRecentCount = 20;
  if (cfg.secretary.model.empty()) cfg.secretary.model = "gpt-4";
  if (cfg.moderator.strategy.empty()) cfg.moderator.strategy = "direct";
  // The identity comes from the requested channel, not the file, so channels sharing default.yaml
  // stay distinct.
  cfg.id = name;
  cfg.name = name;
  return cfg;
}

// One leading "#" is dropped, so "#general" reads cfg/channels/general.yaml when no directory has
// been set.
Result<ChannelConfig> LoadChannelConfig(std::string_view channel) {
  std::string name(channel.starts_with('#') ? channel.substr(1) : channel);
  std::string dir = configDir();
  std::string path = cleanPath(dir + "/" + name + ".yaml");
  std::cout << "channelConfigPath:  " << path << "\n" << std::flush;
  // A name with "/" could lead anywhere: it never names a file.
  if (name.find('/') == std::string::npos) {
    // Only a file that cannot be read leads to the default. If the channel's own file is read but
    // does not parse, its error is returned, so the mistake is not hidden behind default settings.
    if (auto own = fdio::readWholeFile(path)) return parseConfig(*own, name);
  }
  auto fallback = fdio::readWholeFile(cleanPath(dir + "/default.yaml"));
  if (!fallback) return fail("channel config not found for " + name);
  Log("LoadChannelConfig: using default config for {{c}}", "c", name);
  return parseConfig(*fallback, name);
}

}  // namespace halyx::channelcfg
