#include "app/config_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>

#include <yaml-cpp/yaml.h>

#include "app/agent_keys_config.hpp"
#include "app/config.hpp"
#include "channel_config/channel_config.hpp"
#include "core/format.hpp"
#include "platform/fd_io.hpp"

namespace fs = std::filesystem;

namespace halyx {
namespace {

// The line of a top-level key of the configuration, for problems about the path it names; 0
// when the key is absent (the default is used) or the text is no mapping.
int lineOfKey(const std::string& yaml, const char* key) {
  try {
    YAML::Node root = YAML::Load(yaml);
    if (!root.IsMap()) return 0;
    for (const auto& kv : root)
      if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.first.Mark().line + 1;
  } catch (const YAML::Exception&) {
  }
  return 0;
}

constexpr const char* kBlanks = " \t\r\n\v\f";

std::string trimmed(const std::string& k) {
  auto b = k.find_first_not_of(kBlanks);
  if (b == std::string::npos) return "";
  return k.substr(b, k.find_last_not_of(kBlanks) - b + 1);
}

struct Place {
  std::string file;
  int line;
};

// A key given twice: the server takes the same settings twice as once and refuses a key repeated
// with other settings; either is a mistake worth showing. Never shows a key.
void checkDuplicateKeys(const std::vector<auth::AgentKey>& keys, const std::vector<Place>& places,
                        ConfigProblems& problems) {
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < keys.size() && i < places.size(); ++i) {
    std::string k = trimmed(keys[i].key);
    if (k.empty()) continue;
    auto [it, added] = first.try_emplace(k, i);
    if (added) continue;
    const Place& was = places[it->second];
    std::string where = was.file == places[i].file ? "line " + std::to_string(was.line)
                                                   : was.file + ":" + std::to_string(was.line);
    ConfigProblem p{.file = places[i].file, .line = places[i].line, .text = "duplicate API key (first on " + where + ")"};
    p.ignoredByServer = keys[it->second] == keys[i];
    problems.add(std::move(p));
  }
}

void checkChannelDir(const std::string& dir, const std::string& configFile, int line, ConfigProblems& problems) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || access(dir.c_str(), R_OK | X_OK) != 0) {
    std::string why = fs::exists(dir, ec) ? (fs::is_directory(dir, ec) ? "not readable" : "not a directory")
                                          : "no such directory";
    problems.add({.file = configFile, .line = line, .text = "channel_config_dir " + dir + ": " + why});
    return;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto text = fdio::readWholeFile(file.string());
    if (!text) {
      problems.add({.file = file.string(), .text = "cannot read the channel file: " + text.error().message()});
      continue;
    }
    ConfigProblems own;
    (void)channelcfg::parseConfig(*text, file.stem().string(), own);
    own.setFile(file.string());
    for (const auto& p : own.list()) problems.add(p);
  }
}

// The server makes the log directory when it is missing: the nearest existing directory on the
// way must then let it.
void checkLogDir(const std::string& dir, const std::string& configFile, int line, ConfigProblems& problems) {
  if (dir.empty()) return;  // standard error
  std::error_code ec;
  fs::path p = dir;
  while (!fs::exists(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  std::string why;
  if (!fs::is_directory(p, ec))
    why = p.string() + " is not a directory";
  else if (access(p.c_str(), W_OK | X_OK) != 0)
    why = p.string() + " is not writable";
  if (!why.empty()) problems.add({.file = configFile, .line = line, .text = "logging path " + dir + ": " + why});
}

}  // namespace

std::vector<ConfigProblem> checkConfig(const std::string& path) {
  ConfigProblems problems;
  auto text = fdio::readWholeFile(path);
  if (!text) {
    problems.add({.file = path, .text = "cannot read the configuration: " + text.error().message()});
    return problems.list();
  }
  Config cfg;
  std::vector<int> keyLines;
  decodeConfig(*text, cfg, problems, &keyLines);
  problems.setFile(path);
  resolvePaths(cfg, path);

  std::vector<Place> places;
  for (int line : keyLines) places.push_back({path, line});
  std::vector<int> fileLines;
  readAgentKeysFile(cfg, problems, &fileLines);
  problems.setFile(path, lineOfKey(*text, "api_keys_file"));
  for (int line : fileLines) places.push_back({cfg.absPath(cfg.apiKeysFile), line});
  checkDuplicateKeys(cfg.apiKeys, places, problems);

  checkChannelDir(cfg.channelConfigDir, path, lineOfKey(*text, "channel_config_dir"), problems);
  checkLogDir(cfg.logging.path, path, lineOfKey(*text, "logging"), problems);
  if (!cfg.database.passwordFile.empty())
    if (auto secret = fdio::readWholeFile(cfg.database.passwordFile); !secret)
      problems.add({.file = path, .line = lineOfKey(*text, "database"),
                    .text = "database password_file " + cfg.database.passwordFile + ": " + secret.error().message()});

  // Each file's problems together, in the order of their lines (those about the file as a whole
  // last); files in the order met.
  std::vector<ConfigProblem> sorted = problems.list();
  std::vector<std::string> files;
  for (const auto& p : sorted)
    if (std::find(files.begin(), files.end(), p.file) == files.end()) files.push_back(p.file);
  auto rank = [&](const ConfigProblem& p) {
    return std::pair(std::find(files.begin(), files.end(), p.file) - files.begin(), p.line == 0 ? INT_MAX : p.line);
  };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const ConfigProblem& a, const ConfigProblem& b) { return rank(a) < rank(b); });
  return sorted;
}

std::string problemLine(const ConfigProblem& p) {
  if (p.line == 0) return p.file + ": " + p.text;
  return p.file + ":" + std::to_string(p.line) + ": " + p.text;
}

}  // namespace halyx
