// Small file-system helpers with the modes the stores use: 0755 directories, 0644 files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halyx::storage {

// Creates the directory and its missing parents with mode 0755. `durable` also flushes each new
// directory's entry in its parent, so that files made in it can survive a power loss.
Status makeDirs(const std::string& dir, bool durable = false);
// Writes the bytes (created or truncated, mode 0644) without flushing to disk.
Status writeFile(const std::string& path, std::string_view bytes);
// Flushes the directory's entries to disk, so a file just created or renamed in it survives a
// power loss.
Status syncDirectory(const std::string& dir);

// What identifies one version of a file: replacing it by rename gives a new inode, and any other
// change moves its size or modification time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNanos = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path`; none when it cannot be read (missing, for one).
std::optional<FileStamp> stampOf(const std::string& path);

// One file to replace with new bytes, and how it went.
struct FileReplacement {
  std::string path;
  std::string bytes;
  bool created = false;  // no file was there before: its directory entry is flushed too
  Status status;         // set by replaceFilesDurably
  FileStamp stamp;       // the new file's, when it succeeded
};
// Replaces each file atomically, all made durable together: each text goes to "<path>.tmp", the
// temporary files are flushed (fdatasync), and only then renamed over their files; a crash leaves
// every file either old or new, never torn. The directories of created files are flushed last,
// once each. A file that fails leaves its old version and does not hold up the others.
void replaceFilesDurably(std::vector<FileReplacement>& files);

}  // namespace halyx::storage
