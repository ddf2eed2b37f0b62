/*
 * Turns a YAML list of agent keys into auth::AgentKey values, with problems reported by line. Each
 * list item passes through decodeEntry, which hands the key text and the channel list to their own
 * helpers and stops at the item's first problem. The list decoder gathers those problems and keeps
 * the good entries. The overloads returning Status wrap the gathering ones and report just the
 * first refusal. loadAgentKeys runs the whole path from a configuration file: decode it, add the
 * keys file it names, and fail if no key results.
 */
#include "app/agent_keys_config.hpp"

#include "app/config.hpp"
#include "core/env_refs.hpp"
#include "core/safe_name.hpp"
#include "core/format.hpp"
#include "platform/fd_io.hpp"

namespace halyx {
namespace {

// What an error may show of a value: never the text of a key.
std::string shape(const YAML::Node& n) {
  return n.IsScalar() ? "a text" : n.IsSequence() ? "a list" : n.IsMap() ? "a mapping" : "nothing";
}

// A problem of an entry, at the node's line; the text names the list (`where`).
struct EntryProblem {
  // Counted from 1, as an editor shows it.
  int line;
  std::string text;
};

EntryProblem entryError(const YAML::Node& n, std::string_view where, std::string_view what) {
  return {n.Mark().line + 1, halyx::sprintf("%s entry: %s", where, what)};
}

// The key's text with its environment references put in.
std::expected<std::string, EntryProblem> keyValue(const YAML::Node& n, std::string_view where) {
  if (!n.IsScalar()) return std::unexpected(entryError(n, where, "the key must be a text, not " + shape(n)));
  EnvExpansion e = expandEnvRefs(n.Scalar());
  // The error names the first missing variable and leaves out the scalar, which may hold part of a
  // key.
  if (!e.missing.empty())
    return std::unexpected(entryError(n, where, "environment variable " + e.missing.front() + " is not set or empty"));
  // A member of a local is not moved implicitly on return; without std::move the text would be
  // copied.
  return std::move(e.text);
}

std::expected<ChannelScope, EntryProblem> channelsOf(const YAML::Node& n, std::string_view where) {
  if (!n.IsSequence()) return std::unexpected(entryError(n, where, "channels must be a list of channel names or patterns"));
  std::vector<std::string> patterns;
  // The check runs on the form with a leading '#': "ops" is tested as "#ops", "#user_*" as it
  // stands. The pattern is stored as written, without an added '#'. One bad item refuses the whole
  // entry.
  for (const auto& item : n) {
    // A channel name is one plain path component: a pattern that could match none is a mistake.
    if (!item.IsScalar() || item.Scalar().empty() || item.Scalar() == "#" ||
        !isSafePathComponent(item.Scalar().starts_with('#') ? item.Scalar() : "#" + item.Scalar()))
      return std::unexpected(entryError(item, where, "a channel must be a name or pattern, such as ops or #user_*"));
    patterns.push_back(item.Scalar());
  }
  return ChannelScope(patterns);
}

std::expected<auth::AgentKey, EntryProblem> decodeEntry(const YAML::Node& n, std::string_view where) {
  auth::AgentKey entry;
  // The short form: the item is the key itself, and the other fields keep AgentKey's defaults.
  if (n.IsScalar()) {
    auto key = keyValue(n, where);
    if (!key) return std::unexpected(key.error());
    entry.key = std::move(*key);
    return entry;
  }
  if (!n.IsMap()) return std::unexpected(entryError(n, where, "must be a key or a mapping with key, name, channels, rate, pool"));
  for (const auto& field : n) {
    // A field name that is not a scalar becomes "" and so ends in the unknown-field refusal below.
    std::string name = field.first.IsScalar() ? field.first.Scalar() : "";
    const YAML::Node& value = field.second;
    if (name == "key") {
      auto key = keyValue(value, where);
      if (!key) return std::unexpected(key.error());
      entry.key = std::move(*key);
    } else if (name == "name") {
      // A null name is accepted and leaves the default in place.
      if (!value.IsNull() && !value.IsScalar()) return std::unexpected(entryError(value, where, "name must be a text"));
      if (value.IsScalar()) entry.name = value.Scalar();
    } else if (name == "channels") {
      auto scope = channelsOf(value, where);
      if (!scope) return std::unexpected(scope.error());
      entry.channels = std::move(*scope);
    } else if (name == "rate") {
      int64_t rate = 0;
      // The conversion must succeed before the range test counts: "ten" fails to decode, while 0
      // decodes and is refused by rate < 1.
      if (!value.IsScalar() || !YAML::convert<int64_t>::decode(value, rate) || rate < 1)
        return std::unexpected(entryError(value, where, "rate must be a positive integer (chat messages per 10 s)"));
      entry.rate = rate;
    } else if (name == "pool") {
      bool pool = false;
      if (!value.IsScalar() || !YAML::convert<bool>::decode(value, pool))
        return std::unexpected(entryError(value, where, "pool must be true or false"));
      entry.pool = pool;
    } else {
      // A misspelt field would silently widen what the key may do: refuse it.
      return std::unexpected(entryError(field.first, where, "unknown field " + text::quote(name) + " (key, name, channels, rate, pool)"));
    }
  }
  // Checked after the loop because fields may come in any order; it catches both an absent key and
  // an empty one.
  if (entry.key.empty()) return std::unexpected(entryError(n, where, "needs a key"));
  return entry;
}

}  // namespace

void decodeAgentKeys(const YAML::Node& list, std::string_view where, std::vector<auth::AgentKey>* out,
                     ConfigProblems& problems, std::vector<int>* lines) {
  // An absent or null list means no keys and is not a problem.
  if (!list || list.IsNull()) return;
  if (!list.IsSequence())
    return problems.refuse(list.Mark().line + 1,
                           halyx::sprintf("cannot decode %s into %s (a list of keys)", shape(list), where));
  for (const auto& item : list) {
    auto entry = decodeEntry(item, where);
    if (!entry) {
      problems.refuse(entry.error().line, std::move(entry.error().text));
      // Going on to the next item lets one pass report the problems of several entries.
      continue;
    }
    out->push_back(std::move(*entry));
    // Pushed only together with an accepted key, so lines[i] belongs to (*out)[i] if both started
    // empty.
    if (lines) lines->push_back(item.Mark().line + 1);
  }
}

// On failure, out may still have gained the entries that decoded well.
Status decodeAgentKeys(const YAML::Node& list, std::string_view where, std::vector<auth::AgentKey>* out) {
  ConfigProblems problems;
  decodeAgentKeys(list, where, out, problems);
  return problems.firstRefusal();
}

void readAgentKeysFile(Config& cfg, ConfigProblems& problems, std::vector<int>* lines) {
  if (cfg.apiKeysFile.empty()) return;
  std::string path = cfg.absPath(cfg.apiKeysFile);
  auto text = fdio::readWholeFile(path);
  if (!text) {
    Error e = errorf("failed to read api_keys_file: %w", text.error());
    // Noted against the configuration file, which names it.
    return problems.add({.text = "api_keys_file: " + text.error().message(), .serverMessage = e.message()});
  }
  YAML::Node root;
  try {
    // YAML::Load throws on malformed text; the catch turns that into a problem placed in the keys
    // file.
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return problems.add({.file = path, .line = e.mark.line + 1, .text = e.msg,
                            .serverMessage = halyx::sprintf("%s: yaml: line %d: %s", path, e.mark.line + 1, e.msg)});
  }
  // Collected apart so that setFile marks just these problems with the keys file's path, not those
  // the caller's list already holds.
  ConfigProblems own;
  // Appends to cfg.apiKeys, so keys already there stay in front.
  decodeAgentKeys(root, path, &cfg.apiKeys, own, lines);
  own.setFile(path);
  for (const auto& p : own.list()) problems.add(p);
}

Status readAgentKeysFile(Config& cfg) {
  ConfigProblems problems;
  readAgentKeysFile(cfg, problems);
  return problems.firstRefusal();
}

Result<std::vector<auth::AgentKey>> loadAgentKeys(const std::string& configFile) {
  auto text = fdio::readWholeFile(configFile);
  if (!text) return fail(errorf("failed to read the configuration: %w", text.error()));
  Config cfg;
  cfg.file = configFile;
  // Must come before readAgentKeysFile, which takes the keys file's name from the decoded cfg.
  if (auto st = decodeConfig(*text, cfg); !st) return fail(st.error());
  if (auto st = readAgentKeysFile(cfg); !st) return fail(st.error());
  if (cfg.apiKeys.empty()) return fail("no API keys configured");
  return std::move(cfg.apiKeys);
}

}  // namespace halyx
