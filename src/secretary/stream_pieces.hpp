// The pieces of the replies one recording thread is storing, held in memory so that joining a
// reply needs no listing and re-reading of its fragment files, and so that a reply begun and
// ended within one batch never touches the disk as fragments. The pieces of a reply still open at
// the end of a batch are written to their fragment files then (flush), so a crash mid-stream
// leaves them on disk as before; an uncommitted batch is lost as a whole, like envelopes still
// queued.
//
// A reply is held only while memory is sure to have every piece its directory has: from a first
// piece when the directory did not exist, with indices in 0..999,999,999 (the file names of other
// indices are not one-to-one), and within the byte budget (over it, the replies touched longest
// ago are let go). A piece whose fragment file cannot be written stays held, is tried again at
// the next flush, and is part of the joined reply all the same. Any other
// reply is left to its files, which stay the source of truth; so is a reply whose directory was
// replaced in the meantime (a session deleted mid-stream, say).
//
// Not thread-safe: it belongs to one thread, like the sessions it records.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/file_store.hpp"

namespace halyx::secretary {

// Writes one piece's fragment file into the reply's directory; a failure is logged. False when it failed.
bool saveFragment(storage::FileStore& files, const std::string& dir, const std::string& sessionID, int64_t index,
                  std::string_view text);

class StreamPieces {
 public:
  explicit StreamPieces(storage::FileStore& files, size_t byteLimit = 16u << 20) : files_(files), byteLimit_(byteLimit) {}

  // Whether the reply stored in `partsDir` is held here.
  bool holds(const std::string& partsDir) const { return replies_.contains(partsDir); }
  // Starts holding the reply of `partsDir`, a directory that does not exist yet.
  void start(const std::string& partsDir, const std::string& channelID, const std::string& sessionID);
  // Adds a piece to a held reply, to be written at the next flush. False when the reply is not
  // held or no longer (its pieces so far written out): the caller writes this piece itself.
  bool add(const std::string& partsDir, int64_t index, std::string_view text);
  // Writes the pieces added since the last flush to their fragment files.
  void flush();

  struct Taken {
    storage::Fragments pieces;
    bool onDisk = false;          // some were written: the directory is to be removed
    storage::Fragments unwritten;  // the pieces not on disk yet, to write should the join fail
  };
  // The held reply's pieces, unless its directory changed under it (then its pieces are written
  // out and none is returned); the reply is no longer held either way.
  std::optional<Taken> take(const std::string& partsDir);

 private:
  struct Reply {
    std::string channelID, sessionID;
    bool written = false;  // the directory exists, made by the first write
    dev_t device = 0;
    ino_t inode = 0;
    storage::Fragments pieces;
    std::set<int64_t> unwritten;
    size_t bytes = 0;
    uint64_t touched = 0;  // when a piece was last added, in adds
  };
  using Replies = std::unordered_map<std::string, Reply>;
  // Writes the reply's unwritten pieces; those that failed stay unwritten. False when one failed.
  bool write(const std::string& partsDir, Reply& reply);
  // Lets go of the reply after writing out what it held.
  void release(Replies::iterator it);
  void erase(Replies::iterator it);

  storage::FileStore& files_;
  size_t byteLimit_;
  size_t bytes_ = 0;
  uint64_t touches_ = 0;
  Replies replies_;
  std::set<std::string> toWrite_;  // replies with unwritten pieces
};

}  // namespace halyx::secretary
