// The long-lived components of a running server, made once before the listener starts.
#pragma once

#include <memory>
#include <mutex>

#include "config.hpp"
#include "foundation/error.hpp"
#include "storage/channel_store.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"
#include "storage/session_store.hpp"

namespace halyx {

// Fixed paths, relative to the working directory.
inline constexpr const char* kDatabasePath = "data/halyx.db";
inline constexpr const char* kDataDir = "data";

struct Components {
  storage::DB db;
  std::unique_ptr<storage::FileStore> files;
  std::unique_ptr<storage::MessageStore> messages;
  std::unique_ptr<storage::ChannelStore> channels;
  std::unique_ptr<storage::SessionStore> sessions;
};

// Opens the database and makes the stores on it.
Result<std::unique_ptr<Components>> assemble(const Config& cfg);

}  // namespace halyx
