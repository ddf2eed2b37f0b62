// What is wrong with a configuration, each with its file and line. The decoders of the server
// configuration, the agent keys and the channel files note every problem they meet here and
// read on; the server refuses to start on the first one it cannot run with, and `halyx
// check-config` reports them all. One decoder serves both, so they never disagree.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace halyx {

struct ConfigProblem {
  std::string file;  // empty: the file being decoded, filled in by whoever knows its name
  int line = 0;      // from 1; 0 for a problem with no place in a file (a missing file)
  std::string text;  // what is wrong, without file or line
  // The server's own error for it; "yaml: line N: text" unless the decoder says otherwise.
  std::string serverMessage;
  // The server starts all the same (an unknown key, an unknown strategy that falls back to the
  // default); the checker still reports it.
  bool ignoredByServer = false;
};

class ConfigProblems {
 public:
  // A problem the server refuses to start with.
  void refuse(int line, std::string text);
  // Any problem as it is (serverMessage filled in when empty).
  void add(ConfigProblem p);
  // A problem the server starts with all the same.
  void notice(int line, std::string text);

  // Names the file of every problem noted so far without one; those without a line too get
  // `line` (the line that names what could not be read).
  void setFile(const std::string& file, int line = 0);

  const std::vector<ConfigProblem>& list() const { return problems_; }
  bool empty() const { return problems_.empty(); }
  // The first problem the server refuses to start with, as its error; ok when there is none.
  Status firstRefusal() const;

 private:
  std::vector<ConfigProblem> problems_;
};

}  // namespace halyx
