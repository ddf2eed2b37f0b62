#include "assembly.hpp"

#include "foundation/format.hpp"

namespace halyx {

// The first failure ends assembly with nothing built. The file store has to exist before the
// session store, which is constructed from a reference to it.
Result<std::unique_ptr<Components>> assemble(const Config&) {
  auto db = storage::InitDB(kDatabasePath);
  if (!db) return fail(errorf("failed to init database: %w", db.error()));
  auto c = std::make_unique<Components>();
  c->db = *db;
  c->messages = std::make_unique<storage::MessageStore>(c->db);
  c->files = std::make_unique<storage::FileStore>(kDataDir);
  c->channels = std::make_unique<storage::ChannelStore>(c->db);
  c->sessions = std::make_unique<storage::SessionStore>(c->db, *c->files);
  return c;
}

}  // namespace halyx
