// Reloading the agent keys while the server runs (on SIGHUP): the configuration file and its
// keys file are read again, the new keys take effect for new connections at once, and the live
// connections of removed keys are closed. A bad reload keeps the keys in use.
#pragma once

#include <string>

namespace halyx {

struct Components;

// Blocking (reads files): run it off the I/O threads. Logs what it did, never a key.
void reloadAgentKeys(Components& c, const std::string& configFile);

}  // namespace halyx
