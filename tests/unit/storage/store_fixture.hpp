// A database and a file store in a temporary directory, as the server makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage/channel_store.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"
#include "storage/session_store.hpp"
#include "support/process.hpp"

namespace halyx::storage {

// Gives each test a fresh database and one set of stores sharing it. Tests may mix the stores with
// direct SQL on db, since both see the same data.
class StoreTest : public ::testing::Test {
 protected:
  // The order matters: the stores take the opened database, and SessionStore also needs the
  // FileStore. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto opened = InitDB((dir.path() / "data/halyx.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    files = std::make_unique<FileStore>((dir.path() / "data").string());
    channels = std::make_unique<ChannelStore>(db);
    sessions = std::make_unique<SessionStore>(db, *files);
    messages = std::make_unique<MessageStore>(db);
  }
  // Runs a query that yields one integer.
  int64_t count(const std::string& sql) {
    // Stays -1 when the query fails or yields no row, which no real count can equal.
    int64_t n = -1;
    auto st = db->query(sql, {}, [&](const sql::Row& r) -> Status {
      n = r.integer(0);
      return {};
    });
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  std::string messagesDir() const { return (dir.path() / "data/messages").string(); }

  // Declared first and so destroyed last, after the stores and the database handle are gone.
  testing::TempDir dir;
  DB db;
  std::unique_ptr<FileStore> files;
  std::unique_ptr<ChannelStore> channels;
  std::unique_ptr<SessionStore> sessions;
  std::unique_ptr<MessageStore> messages;
};

}  // namespace halyx::storage
