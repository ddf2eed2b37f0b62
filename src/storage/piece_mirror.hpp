// Where a node keeps a copy of the pieces of replies still being streamed, beside its fragment
// files, so that another node taking over a partition finds the pieces this one wrote: PostgreSQL,
// for nodes that share no data directory. A reply's pieces are named by channel and the name of
// their directory under <channel>/parts/ (the session's id, or a second run's name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halyx::storage {

struct MirroredPiece {
  std::string channelID, dirName;
  int64_t index = 0;
  std::string text;
};

class PieceMirror {
 public:
  virtual ~PieceMirror() = default;
  // Keeps the piece (replacing one of the same index); blocks for the copy to be written.
  virtual Status saved(const std::string& channelID, const std::string& dirName, int64_t index,
                       std::string_view text) = 0;
  // Forgets the pieces of one directory.
  virtual Status removed(const std::string& channelID, const std::string& dirName) = 0;
  // Every piece kept.
  virtual Result<std::vector<MirroredPiece>> all() = 0;
};

}  // namespace halyx::storage
