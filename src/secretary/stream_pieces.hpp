// The pieces of the replies one recording thread is storing, held in memory beside their
// fragment files, so that joining a reply needs no listing and re-reading of its directory.
//
// A reply is held only while memory is sure to have every piece its directory has: from a first
// piece that created the directory, with every write succeeding, indices in 0..999,999,999 (the
// file names of other indices are not one-to-one), and within the byte budget. Any other reply
// is left to its files, which stay the source of truth; so is a reply whose directory was
// replaced in the meantime (a session deleted mid-stream, say).
//
// Not thread-safe: it belongs to one thread, like the sessions it records.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/file_store.hpp"

namespace halyx::secretary {

class StreamPieces {
 public:
  explicit StreamPieces(size_t byteLimit = 16u << 20) : byteLimit_(byteLimit) {}

  // Whether the reply stored in `partsDir` is held here.
  bool holds(const std::string& partsDir) const { return replies_.contains(partsDir); }
  // Starts holding the reply of `partsDir`, whose first piece has just created the directory.
  void start(const std::string& partsDir);
  // Adds a piece of a held reply once its file is written (`written` false when that failed).
  void add(const std::string& partsDir, int64_t index, std::string_view text, bool written);
  // The held reply's pieces, when its directory is still the one they were written to; the reply
  // is no longer held either way.
  std::optional<storage::Fragments> take(const std::string& partsDir);

 private:
  struct Reply {
    dev_t device = 0;
    ino_t inode = 0;
    storage::Fragments pieces;
    size_t bytes = 0;
  };
  void drop(std::unordered_map<std::string, Reply>::iterator it);

  size_t byteLimit_;
  size_t bytes_ = 0;
  std::unordered_map<std::string, Reply> replies_;
};

}  // namespace halyx::secretary
