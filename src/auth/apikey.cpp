/*
 * Recognises agents by looking their token up in a table of configured keys. The factory functions
 * and replaceKeys build that table through the same checks, so a bad list is refused before it can
 * take effect. Readers take a snapshot through table(), and a replacement swaps the pointer, so
 * the lock is held only for a pointer copy or exchange.
 */
#include "auth/apikey.hpp"

#include <utility>

#include "platform/sha256.hpp"

namespace halyx::auth {

namespace {

constexpr const char* kBlanks = " \t\r\n\v\f";

// The keys by their trimmed text. Errors name entries by position (from 1), never by value.
Result<std::unordered_map<std::string, AgentKey>> buildTable(const std::vector<AgentKey>& keys) {
  if (keys.empty()) return fail("no API keys provided");
  std::unordered_map<std::string, AgentKey> table;
  std::unordered_map<std::string, size_t> firstEntry;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i].key;
    auto b = k.find_first_not_of(kBlanks);
    // A blank entry is skipped but still counts in the numbering, so positions in errors match the
    // configured list.
    if (b == std::string::npos) continue;
    auto e = k.find_last_not_of(kBlanks);
    AgentKey entry = keys[i];
    entry.key = k.substr(b, e - b + 1);
    // An exact repeat is harmless and ignored. Entries are compared after trimming, so "k" and " k
    // " with equal settings are the same entry.
    auto [it, added] = table.try_emplace(entry.key, entry);
    if (added) {
      firstEntry[entry.key] = i + 1;
    } else if (!(it->second == entry)) {
      return fail("API key entry " + std::to_string(i + 1) + " repeats the key of entry " +
                  std::to_string(firstEntry[entry.key]) + " with other settings");
    }
  }
  if (table.empty()) return fail("no valid API keys after trimming");
  return table;
}

}  // namespace

std::string agentIDForKey(const std::string& key) { return "agent_" + sha256::hexPrefix(key, 8); }

Result<std::shared_ptr<APIKeyAdapter>> NewAgentKeyAdapter(const std::vector<AgentKey>& keys) {
  auto table = buildTable(keys);
  if (!table) return fail(table.error());
  auto a = std::shared_ptr<APIKeyAdapter>(new APIKeyAdapter());
  a->table_ = std::make_shared<const APIKeyAdapter::Table>(std::move(*table));
  return a;
}

Result<std::shared_ptr<APIKeyAdapter>> NewAPIKeyAdapter(const std::vector<std::string>& keys) {
  std::vector<AgentKey> entries;
  entries.reserve(keys.size());
  for (const auto& k : keys) entries.push_back({.key = k});
  return NewAgentKeyAdapter(entries);
}

// The returned pointer keeps its table alive, so a caller can go on reading it after a
// replacement.
std::shared_ptr<const APIKeyAdapter::Table> APIKeyAdapter::table() const {
  std::lock_guard lk(m_);
  return table_;
}

std::optional<AgentKey> APIKeyAdapter::entry(const std::string& key) const {
  auto t = table();
  auto it = t->find(key);
  if (it == t->end()) return std::nullopt;
  return it->second;
}

// The table is built before the lock is taken and the removed ids are worked out after it is
// released. A key that stays with changed settings is not reported as gone.
Result<std::vector<std::string>> APIKeyAdapter::replaceKeys(const std::vector<AgentKey>& keys) {
  auto table = buildTable(keys);
  if (!table) return fail(table.error());
  auto next = std::make_shared<const Table>(std::move(*table));
  std::shared_ptr<const Table> previous;
  {
    std::lock_guard lk(m_);
    previous = std::exchange(table_, next);
  }
  std::vector<std::string> gone;
  for (const auto& [key, entry] : *previous)
    if (!next->contains(key)) gone.push_back(agentIDForKey(key));
  return gone;
}

// The key is looked up exactly as given; only configured keys are trimmed.
Result<TokenInfo> APIKeyAdapter::VerifyToken(const std::string& key) const {
  if (key.empty()) return fail("empty API key");
  if (!holds(key)) return fail("invalid API key");
  return TokenInfo{agentIDForKey(key), "agent", ""};
}

}  // namespace halyx::auth
