// Small file-system helpers with the modes the stores use: 0755 directories, 0644 files.
#pragma once

#include <string>
#include <string_view>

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
// Writes the bytes and flushes them to disk before returning.
Status writeFileSynced(const std::string& path, std::string_view bytes);

}  // namespace halyx::storage
