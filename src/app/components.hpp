// The long-lived components of a running server, made once before the listener starts.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

#include "auth/adapter.hpp"
#include "auth/apikey.hpp"
#include "app/config.hpp"
#include "core/error.hpp"
#include "storage/channel_store.hpp"
#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"
#include "storage/session_contents.hpp"
#include "storage/uploads.hpp"
#include "storage/session_store.hpp"
#include "storage/pg/pg_write_behind.hpp"

namespace halyx {

// Fixed paths, relative to the working directory.
inline constexpr const char* kDatabasePath = "data/halyx.db";
inline constexpr const char* kDataDir = "data";
inline constexpr const char* kUploadDir = "data/uploads";

namespace pg {
class Pool;
}
class Hub;
class Readiness;
class CutOffWatch;
class RouterWrapper;
namespace moderator {
class Moderator;
}
namespace router {
class MessageRouter;
}
namespace secretary {
class Secretary;
class SessionSizes;
}
namespace httpclient {
class AsyncHttpClient;
}
namespace cluster {
class ClusterNode;
class RecordStream;
}

struct Components {
  Components();
  ~Components();
  storage::DB db;
  std::unique_ptr<storage::FileStore> files;
  // PostgreSQL, when the configuration names a database.
  std::shared_ptr<pg::Pool> pg;
  // The index writes made on I/O threads, on their way to PostgreSQL (with a database only).
  std::shared_ptr<storage::PgWriteBehind> pgWrites;
  // Where the file store copies the pieces of replies being streamed (with a database only).
  std::unique_ptr<storage::PieceMirror> pieceMirror;
  // What every reader and the recorder use of sessions' contents: the session files, or
  // PostgreSQL when the configuration names a database.
  std::unique_ptr<storage::SessionContents> contents;
  std::unique_ptr<storage::Uploads> uploads;
  // The index: in the SQLite database, or in PostgreSQL when the configuration names one.
  std::unique_ptr<storage::MessageIndex> messages;
  std::unique_ptr<storage::ChannelIndex> channels;
  std::unique_ptr<storage::SessionIndex> sessions;
  // Calls to the user service (token checks, the sign-in proxy): they hold no thread while they
  // wait.
  std::unique_ptr<httpclient::AsyncHttpClient> outbound;
  // Disk work of the HTTP endpoints and calls to the chat-completion service run here, never on
  // I/O threads.
  std::unique_ptr<boost::asio::thread_pool> blocking;
  std::unique_ptr<moderator::Moderator> moderator;
  // How large each session file is, for the hub to bound them; the secretary tells it.
  std::unique_ptr<secretary::SessionSizes> sessionSizes;
  std::unique_ptr<router::MessageRouter> router;
  std::shared_ptr<auth::Adapter> adapter;
  // The agent keys inside `adapter`, replaced on a reload; null when none are configured.
  std::shared_ptr<auth::APIKeyAdapter> agentKeys;
  std::mutex keyReload;  // one reload at a time
  std::unique_ptr<Hub> hub;
  // How the secretary reaches the agents of a channel.
  std::unique_ptr<RouterWrapper> routerWrapper;
  // The link to the other nodes, when the configuration names a cluster.
  std::unique_ptr<cluster::ClusterNode> cluster;
  // In a cluster, what the hub records goes through the record stream, and the partitions this
  // node holds come back from it to the secretary.
  std::unique_ptr<cluster::RecordStream> recordStream;
  // Last but one, so it stops early: its threads use everything above.
  std::unique_ptr<secretary::Secretary> secretary;
  // Checks the database, the data directory, the secretary and NATS for /ready; stops first.
  std::unique_ptr<Readiness> readiness;
  // On a cluster node with a database: closes the clients when neither NATS nor PostgreSQL
  // answers. Stops first of all: it closes the hub's connections.
  std::unique_ptr<CutOffWatch> cutOffWatch;
};

// Threads of the blocking pool: each does one piece of disk work or one chat-completion call at a
// time.
inline constexpr int kBlockingThreads = 16;

// Opens the database, makes the stores, the authentication adapter and the hub, and registers
// the routes.
Result<std::unique_ptr<Components>> assemble(const Config& cfg);

}  // namespace halyx
