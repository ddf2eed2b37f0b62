/*
 * Gathers configuration problems in the order they are met, gives each a server error text, and
 * turns the first one the server cannot ignore into a failed Status.
 */
#include "core/config_problems.hpp"

namespace halyx {

void ConfigProblems::refuse(int line, std::string text) { add(ConfigProblem{.line = line, .text = std::move(text)}); }

void ConfigProblems::add(ConfigProblem p) {
  if (p.serverMessage.empty()) p.serverMessage = "yaml: line " + std::to_string(p.line) + ": " + p.text;
  problems_.push_back(std::move(p));
}

void ConfigProblems::notice(int line, std::string text) {
  ConfigProblem p{.line = line, .text = std::move(text), .ignoredByServer = true};
  // Reads p.text because `text` has already been moved from.
  p.serverMessage = "yaml: line " + std::to_string(line) + ": " + p.text;
  problems_.push_back(std::move(p));
}

void ConfigProblems::setFile(const std::string& file, int line) {
  for (auto& p : problems_) {
    // A name set earlier stays, so setFile can run again after each further file.
    if (!p.file.empty()) continue;
    p.file = file;
    if (p.line == 0) p.line = line;
  }
}

Status ConfigProblems::firstRefusal() const {
  for (const auto& p : problems_)
    if (!p.ignoredByServer) return fail(p.serverMessage);
  return {};
}

}  // namespace halyx
