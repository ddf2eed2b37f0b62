/*
 * Swaps the running server's agent keys for those in the configuration, one reload at a time. The
 * new set goes in before the hub closes connections, so a removed key cannot be used to reconnect
 * in between.
 */
#include "app/key_reload.hpp"

#include "app/agent_keys_config.hpp"
#include "app/components.hpp"
#include "foundation/logger/log.hpp"
#include "hub/hub.hpp"

namespace halyx {

void reloadAgentKeys(Components& c, const std::string& configFile) {
  std::lock_guard lk(c.keyReload);
  if (!c.agentKeys) {
    Log("Agent keys not reloaded: no API keys were configured at start-up (restart to enable them)");
    return;
  }
  auto keys = loadAgentKeys(configFile);
  if (!keys) {
    Log("Agent keys not reloaded, keeping the {{n}} current keys: {{e}}", "n", c.agentKeys->size(), "e", keys.error());
    return;
  }
  size_t before = c.agentKeys->size();
  auto gone = c.agentKeys->replaceKeys(*keys);
  if (!gone) {
    Log("Agent keys not reloaded, keeping the {{n}} current keys: {{e}}", "n", before, "e", gone.error());
    return;
  }
  size_t now = c.agentKeys->size();
  size_t closed = c.hub ? c.hub->closeRemovedAgents(*gone) : 0;
  // The added count follows from the sizes: with 3 keys before, 1 removed and 4 now, 4 + 1 - 3 = 2
  // were added.
  Log("Agent keys reloaded: {{n}} keys ({{added}} added, {{removed}} removed), {{closed}} connections closed", "n", now,
      "added", now + gone->size() - before, "removed", gone->size(), "closed", closed);
}

}  // namespace halyx
