/*
 * Turns the list checkConfig returns into output and a status; the failure carries only the count
 * and path, as in "2 problems in halyx.yaml".
 */
#include "app/cmd_check_config.hpp"

#include "app/config_check.hpp"

namespace halyx {

Status checkConfigAction(const std::string& configPath, std::ostream& out) {
  auto problems = checkConfig(configPath);
  for (const auto& p : problems) out << problemLine(p) << "\n";
  if (problems.empty()) {
    out << "ok\n";
    return {};
  }
  return fail(std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems") + " in " + configPath);
}

}  // namespace halyx
