#include "channel_config/channel_config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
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

std::string decodeError(const YAML::Node& n, std::string_view key, std::string_view want) {
  return "cannot decode \"" + (n.IsScalar() ? n.Scalar() : std::string("a collection")) + "\" into " +
         std::string(key) + " (" + std::string(want) + ")";
}

void refuse(ConfigProblems& problems, const YAML::Node& at, std::string text) { problems.refuse(at.Mark().line + 1, std::move(text)); }

// Notes a value of the wrong type as a problem.
template <class T>
void read(const YAML::Node& section, const char* key, T* out, std::string_view want, ConfigProblems& problems) {
  YAML::Node n = section[key];
  if (!n || n.IsNull()) return;
  if (n.IsScalar() && YAML::convert<T>::decode(n, *out)) return;
  refuse(problems, n, decodeError(n, key, want));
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

namespace {

// Keys the server does not read are passed over; the checker reports them.
void noteUnknownKeys(const YAML::Node& map, std::string_view section, std::initializer_list<std::string_view> known,
                     ConfigProblems& problems) {
  for (const auto& kv : map) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "a collection";
    if (std::find(known.begin(), known.end(), key) == known.end())
      problems.notice(kv.first.Mark().line + 1, "unknown key \"" + key + "\" in " + std::string(section));
  }
}

// A section the server reads only when it is a mapping: anything else is passed over.
void noteNotAMapping(const YAML::Node& n, std::string_view key, ConfigProblems& problems) {
  if (n && !n.IsNull() && !n.IsMap())
    problems.notice(n.Mark().line + 1, decodeError(n, key, "a mapping, else it is not read"));
}

// What the server passes over in a channel file: unknown keys, sections that are not mappings,
// a strategy it does not know (it routes as "direct" then).
void noteIgnored(const YAML::Node& root, ConfigProblems& problems) {
  // `channel` names the channel for the reader; the server takes the name from the file's.
  noteUnknownKeys(root, "the channel configuration", {"channel", "secretary", "moderator"}, problems);
  YAML::Node sec = root["secretary"], mod = root["moderator"], channel = root["channel"];
  noteNotAMapping(channel, "channel", problems);
  if (channel && channel.IsMap()) noteUnknownKeys(channel, "channel", {"id", "name"}, problems);
  noteNotAMapping(sec, "secretary", problems);
  noteNotAMapping(mod, "moderator", problems);
  if (sec && sec.IsMap())
    noteUnknownKeys(sec, "secretary",
                    {"enabled", "llm_endpoint", "llm_api_key", "model", "compression_threshold", "keep_recent_count",
                     "compression_prompt"},
                    problems);
  if (mod && mod.IsMap()) {
    noteUnknownKeys(mod, "moderator", {"enabled", "strategy", "config"}, problems);
    noteNotAMapping(mod["config"], "config", problems);
    // The convergence timeout is read only as a floating-point number.
    if (YAML::Node options = mod["config"]; options && options.IsMap()) {
      YAML::Node t = options["timeout_ms"];
      int64_t ms;
      if (t && t.IsScalar() && t.Tag() != "!" && YAML::convert<int64_t>::decode(t, ms))
        problems.notice(t.Mark().line + 1, "timeout_ms " + t.Scalar() + " is an integer and is not read; write " +
                                               t.Scalar() + ".0");
    }
    YAML::Node strategy = mod["strategy"];
    if (strategy && strategy.IsScalar() && !strategy.IsNull()) {
      const std::string& s = strategy.Scalar();
      if (s != "direct" && s != "serial_pipeline" && s != "broadcast_convergence")
        problems.notice(strategy.Mark().line + 1,
                        "unknown strategy \"" + s + "\" (direct, serial_pipeline, broadcast_convergence); routed as direct");
    }
  }
}

}  // namespace

Result<ChannelConfig> parseConfig(std::string_view content, const std::string& name) {
  ConfigProblems problems;
  return parseConfig(content, name, problems);
}

Result<ChannelConfig> parseConfig(std::string_view content, const std::string& name, ConfigProblems& problems) {
  ChannelConfig cfg;
  ConfigProblems own;
  try {
    YAML::Node root = YAML::Load(std::string(content));
    if (root && !root.IsNull()) {
      if (!root.IsMap()) {
        refuse(own, root, decodeError(root, "the channel configuration", "a mapping"));
      } else {
        noteIgnored(root, own);
        if (YAML::Node sec = root["secretary"]; sec && sec.IsMap()) {
          read(sec, "enabled", &cfg.secretary.enabled, "a boolean", own);
          read(sec, "llm_endpoint", &cfg.secretary.llmEndpoint, "a text", own);
          read(sec, "llm_api_key", &cfg.secretary.llmAPIKey, "a text", own);
          read(sec, "model", &cfg.secretary.model, "a text", own);
          read(sec, "compression_threshold", &cfg.secretary.compressionThreshold, "an integer", own);
          read(sec, "keep_recent_count", &cfg.secretary.keepRecentCount, "an integer", own);
          read(sec, "compression_prompt", &cfg.secretary.compressionPrompt, "a text", own);
        }
        if (YAML::Node mod = root["moderator"]; mod && mod.IsMap()) {
          read(mod, "enabled", &cfg.moderator.enabled, "a boolean", own);
          read(mod, "strategy", &cfg.moderator.strategy, "a text", own);
          if (YAML::Node options = mod["config"]; options && options.IsMap()) {
            size_t budget = kMaxOptionNodes;
            cfg.moderator.config = toValue(options, budget).as_object();
          }
        }
      }
    }
  } catch (const YAML::Exception& e) {
    own.refuse(e.mark.line + 1, e.msg);
  }
  for (const auto& p : own.list()) problems.add(p);
  if (auto st = own.firstRefusal(); !st) return fail(st.error());
  replaceEnvVars(cfg);
  if (cfg.secretary.compressionThreshold == 0) cfg.secretary.compressionThreshold = 50;
  if (cfg.secretary.keepRecentCount == 0) cfg.secretary.keepRecentCount = 20;
  if (cfg.secretary.model.empty()) cfg.secretary.model = "gpt-4";
  if (cfg.moderator.strategy.empty()) cfg.moderator.strategy = "direct";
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
