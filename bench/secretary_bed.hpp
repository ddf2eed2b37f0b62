// A secretary of its own on a fresh database and data directory in the temporary directory, every
// channel recorded, for the recording benchmarks; removed again at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "channel_config/channel_config.hpp"
#include "secretary/secretary.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"
#include "storage/session_store.hpp"

namespace bench {

struct SecretaryBed {
  // Sessions are compressed past `compressionThreshold` characters.
  SecretaryBed(const std::string& name, int64_t compressionThreshold)
      : dir(std::filesystem::temp_directory_path() / ("halyx-bench-" + name)) {
    namespace storage = halyx::storage;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "channels");
    std::ofstream(dir / "channels/default.yaml")
        << "secretary:\n  enabled: true\n  compression_threshold: " << compressionThreshold << "\n";
    halyx::channelcfg::SetConfigDir((dir / "channels").string());
    db = *storage::InitDB((dir / "data/halyx.db").string());
    files = std::make_unique<storage::FileStore>((dir / "data").string());
    sessions = std::make_unique<storage::SessionStore>(db, *files);
    messages = std::make_unique<storage::MessageStore>(db);
    secretary = std::make_unique<halyx::secretary::Secretary>(messages.get(), *files, sessions.get());
  }
  ~SecretaryBed() {
    secretary.reset();
    db->close();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  halyx::storage::DB db;
  std::unique_ptr<halyx::storage::FileStore> files;
  std::unique_ptr<halyx::storage::SessionStore> sessions;
  std::unique_ptr<halyx::storage::MessageStore> messages;
  std::unique_ptr<halyx::secretary::Secretary> secretary;
};

}  // namespace bench
