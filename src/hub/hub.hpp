// The connection hub: authenticates and upgrades /ws requests, owns the channel registry, and
// delivers to live members.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "auth/adapter.hpp"
#include "hub/channel_registry.hpp"
#include "hub/connection.hpp"
#include "protocol/envelope.hpp"
#include "storage/channel_store.hpp"

namespace halyx {

namespace http {
class HttpContext;
}
namespace router {
class MessageRouter;
}
namespace moderator {
class Moderator;
}
namespace secretary {
class Recorder;
}
namespace storage {
class FileStore;
class MessageStore;
}

// The hub's limits in one place, read from the server configuration by the components' wiring.
struct HubOptions {
  std::string agentName;  // the configured `name`; empty keeps the token's name
  std::chrono::milliseconds pingInterval{60'000};  // between keep-alive pings
  std::chrono::milliseconds pongTimeout{10'000};   // for the pong to a ping
  QueueLimits queue;                               // per connection, before it counts as too slow
  size_t maxMessageBytes = 32768;  // a larger inbound message closes the connection with 1009
  // Reads grow the buffer in these steps: a small message needs no large buffer.
  size_t readChunkBytes = 512;
  // After a large message the buffer shrinks back to this, so idle connections stay small.
  size_t idleReadBufferBytes = 8 * 1024;
};

// What message handling works with; any of them may be null, which skips what needs it.
struct HubServices {
  router::MessageRouter* router = nullptr;
  moderator::Moderator* moderator = nullptr;  // floors are released when their holder leaves
  storage::FileStore* files = nullptr;        // history requests
  storage::MessageStore* messages = nullptr;  // offline delivery at connect
  secretary::Recorder* secretary = nullptr;   // recording of routed envelopes
};

class Hub {
 public:
  Hub(HubOptions options, const auth::Adapter& adapter, storage::ChannelStore& channels,
      boost::asio::thread_pool& blocking, HubServices services = {})
      : options_(std::move(options)),
        adapter_(adapter),
        store_(channels),
        blocking_(blocking),
        services_(services) {}

  // The /ws handler: returns when the connection has ended.
  boost::asio::awaitable<void> handleWebSocket(http::HttpContext& ctx);

  // The clean stop: new connections are refused, every live one is closed with 1001 and nothing
  // more it sends is handled. Returns once no message is in the middle of being handled (all
  // that were are routed, delivered and handed to the secretary); false at the deadline.
  bool shutdown(std::chrono::steady_clock::time_point deadline);

  // To every live member of the channel except `except` (which may be null); one encoding shared.
  void broadcast(const std::string& channel, const SharedText& text, const Connection* except);
  void cleanupConnection(const std::shared_ptr<Connection>& c);

  // Membership.
  void handleJoin(const std::shared_ptr<Connection>& c, const std::string& channel, const std::string& username);
  void handleLeave(const std::shared_ptr<Connection>& c, const std::string& channel);
  void joinAllUserChannels(const std::shared_ptr<Connection>& agent);
  void joinUserChannelToAgents(const std::string& channel);

  // One inbound text message of a connection, handled before its next one is read.
  void handleMessage(const std::shared_ptr<Connection>& c, std::string_view text);
  // Counts a chat message against the connection's window for the channel key; false (and the
  // sender told) when it is over the limit.
  bool checkRateLimit(const std::shared_ptr<Connection>& c, const std::string& key);
  // Answers a history request with the session's stored messages; failures get no answer.
  void handleRequestHistory(const std::shared_ptr<Connection>& c, const boost::json::object& msg);
  // Stored messages of the connection's channels, sent at connect.
  void pushOfflineMessages(const std::shared_ptr<Connection>& c);
  // Writes the envelope's bytes to every live agent of its channel.
  void notifyAgents(const protocol::EnvelopeMessage& msg);

  // Live members of a channel (a copy), for tests and delivery.
  std::vector<std::shared_ptr<Participant>> members(const std::string& channel) { return registry_.members(channel); }
  size_t channelCount() { return registry_.channelCount(); }

 private:
  // After the upgrade: greets, keeps alive and reads until the connection ends, then cleans up.
  boost::asio::awaitable<void> serveConnection(std::shared_ptr<Connection> c, std::string username);
  // Handles one message read from the connection; false when the reader should stop.
  bool handleRead(const std::shared_ptr<Connection>& c, std::string_view text);
  // Pauses the reader, without holding up its thread, until the recording queue that was full
  // after its last message has room again.
  boost::asio::awaitable<void> waitForRecordingRoom(std::shared_ptr<Connection> c);
  bool addLive(const std::shared_ptr<Connection>& c);  // false once the hub is stopping
  void removeLive(const std::shared_ptr<Connection>& c);
  bool stopping();
  static Connection& connectionOf(const std::shared_ptr<Participant>& p);
  // Sends the envelope to the members of its channel named in `to`.
  void deliverTo(const protocol::EnvelopeMessage& msg, const SharedText& text);

  HubOptions options_;
  const auth::Adapter& adapter_;
  storage::ChannelStore& store_;
  boost::asio::thread_pool& blocking_;
  HubServices services_;

  ChannelRegistry registry_;  // who is in which channel
  // Every live connection, joined or not, for the clean stop.
  std::mutex liveLock_;
  std::unordered_set<std::shared_ptr<Connection>> live_;
  bool stopping_ = false;  // under liveLock_
  std::atomic<bool> stopped_{false};  // set once the stop began: readers handle nothing more
};

// A random version-4 UUID.
std::string generateUUID();

}  // namespace halyx
