/*
 * Turns YAML key entries into auth::AgentKey values, one function per level: the list, its
 * entries, then an entry's key and channels. The first bad value ends the decoding, and its error
 * passes up unchanged as a Status or Result. A reload works on a fresh local Config: the
 * configuration text is decoded first because it names the keys file, whose entries are then
 * appended to the same vector.
 */
#include "app/agent_keys_config.hpp"

#include "app/config.hpp"
#include "core/env_refs.hpp"
#include "core/format.hpp"
#include "platform/fd_io.hpp"

namespace halyx {
namespace {

// What an error may show of a value: never the text of a key.
std::string shape(const YAML::Node& n) {
  return n.IsScalar() ? "a text" : n.IsSequence() ? "a list" : n.IsMap() ? "a mapping" : "nothing";
}

Error entryError(const YAML::Node& n, std::string_view where, std::string_view what) {
  return errorf("yaml: line %d: %s entry: %s", n.Mark().line + 1, where, what);
}

// The key's text with its environment references put in.
Result<std::string> keyValue(const YAML::Node& n, std::string_view where) {
  if (!n.IsScalar()) return fail(entryError(n, where, "the key must be a text, not " + shape(n)));
  EnvExpansion e = expandEnvRefs(n.Scalar());
  // Only the first missing variable is named; the entry is refused rather than kept with a partly
  // filled key.
  if (!e.missing.empty())
    return fail(entryError(n, where, "environment variable " + e.missing.front() + " is not set or empty"));
  return std::move(e.text);
}

Result<ChannelScope> channelsOf(const YAML::Node& n, std::string_view where) {
  // A "channels:" with nothing after it is null, not a list, so it is refused here, whereas an
  // empty "name:" is accepted.
  if (!n.IsSequence()) return fail(entryError(n, where, "channels must be a list of channel names or patterns"));
  std::vector<std::string> patterns;
  for (const auto& item : n) {
    // Unquoted, "- #ops" is a YAML comment that leaves a null item, which is refused here; such a
    // pattern has to be quoted.
    if (!item.IsScalar() || item.Scalar().empty() || item.Scalar() == "#")
      return fail(entryError(item, where, "a channel must be a name or pattern, such as ops or #user_*"));
    patterns.push_back(item.Scalar());
  }
  return ChannelScope(patterns);
}

Result<auth::AgentKey> decodeEntry(const YAML::Node& n, std::string_view where) {
  auth::AgentKey entry;
  if (n.IsScalar()) {
    auto key = keyValue(n, where);
    if (!key) return fail(key.error());
    entry.key = std::move(*key);
    return entry;
  }
  // A null item is neither a scalar nor a mapping, so a bare "-" in the list ends here as an
  // error.
  if (!n.IsMap()) return fail(entryError(n, where, "must be a key or a mapping with key, name, channels, rate"));
  for (const auto& field : n) {
    std::string name = field.first.IsScalar() ? field.first.Scalar() : "";
    const YAML::Node& value = field.second;
    if (name == "key") {
      auto key = keyValue(value, where);
      if (!key) return fail(key.error());
      entry.key = std::move(*key);
    } else if (name == "name") {
      if (!value.IsNull() && !value.IsScalar()) return fail(entryError(value, where, "name must be a text"));
      if (value.IsScalar()) entry.name = value.Scalar();
    } else if (name == "channels") {
      auto scope = channelsOf(value, where);
      if (!scope) return fail(scope.error());
      entry.channels = std::move(*scope);
    } else if (name == "rate") {
      int64_t rate = 0;
      // The scalar and conversion tests run before the range test: "abc" fails to convert, 0
      // converts but is below 1, and 1 is the lowest rate accepted.
      if (!value.IsScalar() || !YAML::convert<int64_t>::decode(value, rate) || rate < 1)
        return fail(entryError(value, where, "rate must be a positive integer (chat messages per 10 s)"));
      entry.rate = rate;
    } else {
      // A misspelt field would silently widen what the key may do: refuse it.
      return fail(entryError(field.first, where, "unknown field " + text::quote(name) + " (key, name, channels, rate)"));
    }
  }
  // Catches a mapping with no "key" field as well as one whose key text is empty.
  if (entry.key.empty()) return fail(entryError(n, where, "needs a key"));
  return entry;
}

}  // namespace

// Entries decoded before a bad one stay in `out`, so a caller that gets an error must not use the
// list.
Status decodeAgentKeys(const YAML::Node& list, std::string_view where, std::vector<auth::AgentKey>* out) {
  if (!list || list.IsNull()) return {};
  if (!list.IsSequence())
    return fail(errorf("yaml: line %d: cannot decode %s into %s (a list of keys)", list.Mark().line + 1, shape(list), where));
  for (const auto& item : list) {
    auto entry = decodeEntry(item, where);
    if (!entry) return fail(entry.error());
    out->push_back(std::move(*entry));
  }
  return {};
}

Status readAgentKeysFile(Config& cfg) {
  if (cfg.apiKeysFile.empty()) return {};
  std::string path = cfg.absPath(cfg.apiKeysFile);
  auto text = fdio::readWholeFile(path);
  if (!text) return fail(errorf("failed to read api_keys_file: %w", text.error()));
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return fail(errorf("%s: yaml: line %d: %s", path, e.mark.line + 1, e.msg));
  }
  // An empty file loads as a null node and so adds no keys, without an error.
  if (auto st = decodeAgentKeys(root, path, &cfg.apiKeys); !st) return st;
  return {};
}

Result<std::vector<auth::AgentKey>> loadAgentKeys(const std::string& configFile) {
  auto text = fdio::readWholeFile(configFile);
  if (!text) return fail(errorf("failed to read the configuration: %w", text.error()));
  Config cfg;
  cfg.file = configFile;
  if (auto st = decodeConfig(*text, cfg); !st) return fail(st.error());
  if (auto st = readAgentKeysFile(cfg); !st) return fail(st.error());
  // Checked only after both sources are joined, so keys from either one are enough.
  if (cfg.apiKeys.empty()) return fail("no API keys configured");
  return std::move(cfg.apiKeys);
}

}  // namespace halyx
