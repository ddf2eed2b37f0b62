// The connection hub: authenticates and upgrades /ws requests, runs each connection's reader,
// owns the channel registry and the parts that work on it (delivery, membership, message
// handling, history requests).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth/adapter.hpp"
#include "hub/agent_pool.hpp"
#include "hub/channel_registry.hpp"
#include "hub/cluster_link.hpp"
#include "hub/connection.hpp"
#include "hub/delivery.hpp"
#include "hub/history_requests.hpp"
#include "hub/membership.hpp"
#include "hub/message_handler.hpp"
#include "hub/open_run_requests.hpp"
#include "hub/open_runs.hpp"
#include "hub/participant_limits.hpp"
#include "hub/reply_runs.hpp"
#include "protocol/envelope.hpp"
#include "storage/index.hpp"

namespace halyx {

namespace auth {
class APIKeyAdapter;
}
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
class SessionContents;
class MessageIndex;
}

// The hub's limits in one place, read from the server configuration by the components' wiring.
struct HubOptions {
  std::string agentName;  // the configured `name`; empty keeps the token's name
  std::chrono::milliseconds pingInterval{60'000};  // between keep-alive pings
  std::chrono::milliseconds pongTimeout{10'000};   // for the pong to a ping
  QueueLimits queue;                               // per connection, before it counts as too slow
  ParticipantLimitOptions limits;                  // per participant, over all its connections
  int64_t agentJoins = 10'000;  // channels an agent may join by its own requests
  size_t maxMessageBytes = 32768;  // a larger inbound message closes the connection with 1009
  // Reads grow the buffer in these steps: a small message needs no large buffer.
  size_t readChunkBytes = 512;
  // After a large message the buffer shrinks back to this, so idle connections stay small.
  size_t idleReadBufferBytes = 8 * 1024;
  ReplyRunLimits replyRuns;  // streamed replies and session file sizes
  OpenRunLimits openRuns;    // the pieces of open replies kept for members who come back
};

// What the hub's parts work with; any of them may be null, which skips what needs it.
struct HubServices {
  router::MessageRouter* router = nullptr;
  moderator::Moderator* moderator = nullptr;  // floors are released when their holder leaves
  storage::SessionContents* contents = nullptr;  // history requests, session sizes
  storage::MessageIndex* messages = nullptr;  // offline delivery at connect
  secretary::Recorder* secretary = nullptr;   // recording of routed envelopes
  secretary::SessionSizes* sessionSizes = nullptr;  // bounds session files; null leaves them unbounded
  // The agent keys with their names, channels and rates; null when agents are not configured.
  const auth::APIKeyAdapter* agentKeys = nullptr;
};

class Hub {
 public:
  Hub(HubOptions options, const auth::Adapter& adapter, storage::ChannelIndex& channels,
      boost::asio::thread_pool& blocking, HubServices services = {})
      : options_(std::move(options)),
        limits_(options_.limits),
        adapter_(adapter),
        blocking_(blocking),
        secretary_(services.secretary),
        agentKeys_(services.agentKeys),
        openRuns_(options_.openRuns),
        delivery_(registry_, openRuns_, cluster_),
        membership_(registry_, delivery_, cluster_, channels, services.moderator, options_.agentJoins),
        history_(registry_, services.contents, services.messages),
        openRunRequests_(registry_, openRuns_),
        replyRuns_(options_.replyRuns, services.secretary, services.sessionSizes, services.contents, blocking,
                   [this](const std::string& channel, const std::string& session, const std::string& sender,
                          const char* reason) { delivery_.runEnded(channel, session, sender, reason); }),
        handler_(registry_, delivery_, membership_, history_, openRunRequests_, replyRuns_, blocking, services.router,
                 services.secretary) {
    watchIdleFloors(services.moderator);
  }

  // The /ws handler: returns when the connection has ended.
  boost::asio::awaitable<void> handleWebSocket(http::HttpContext& ctx);

  // The clean stop: new connections are refused, every live one is closed with 1001 and nothing
  // more it sends is handled. Returns once no message is in the middle of being handled (all
  // that were are routed, delivered and handed to the secretary); false at the deadline.
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  // WebSocket connections not yet cleaned up (each leaves its channels, the others told, first).
  size_t liveConnections();
  // Closes every live connection of these agents, whose keys were removed, with 1008 and a short
  // reason; returns how many it closed.
  size_t closeRemovedAgents(const std::vector<std::string>& participantIDs);
  // A node cut from everything its clients' data lives in: while cut off, every live connection
  // is closed with 1012 (service restart) so its client moves to another node, and new ones are
  // refused with 503. Returns how many it closed.
  size_t setCutOff(bool cutOff);

  // Joins this hub to other nodes; set before the first connection, never changed afterwards.
  void setClusterLink(ClusterLink& link) { cluster_.set(link); }
  Delivery& delivery() { return delivery_; }
  // Pools whose members may be on any node share who serves which session; set with the link.
  void setSharedPools(SharedPools* pools) { sharedPools_ = pools; }
  Membership& membership() { return membership_; }
  const OpenRuns& openRuns() const { return openRuns_; }

  ChannelRegistry& registry() { return registry_; }
  // The pool for work that may wait on disk or another service, never run on an I/O thread.
  boost::asio::thread_pool& blocking() { return blocking_; }
  // Live members of a channel (a copy), for tests.
  std::vector<std::shared_ptr<Participant>> members(const std::string& channel) { return registry_.members(channel); }
  size_t channelCount() { return registry_.channelCount(); }

 private:
  // A floor freed for idleness ends its holder's reply as stopped.
  void watchIdleFloors(moderator::Moderator* moderator);
  // After the upgrade: greets, keeps alive and reads until the connection ends, then cleans up.
  // `agentKey` is the key an agent connected with (empty for a human): one removed meanwhile
  // closes the connection.
  boost::asio::awaitable<void> serveConnection(std::shared_ptr<Connection> c, std::string username, std::string agentKey);
  // Handles one message read from the connection; false when the reader should stop. A message
  // whose routing may wait on the session store is left in `waiting`, for routeWaiting.
  bool handleRead(const std::shared_ptr<Connection>& c, std::string_view text,
                  std::optional<MessageHandler::WaitingRoute>& waiting);
  // Routes the message on the blocking pool while the reader waits, then finishes its handling
  // where the reader runs; false when the reader should stop.
  boost::asio::awaitable<bool> routeWaiting(std::shared_ptr<Connection> c, MessageHandler::WaitingRoute w);
  // Pauses the reader, without holding up its thread, until the recording queue that was full
  // after its last message has room again.
  boost::asio::awaitable<void> waitForRecordingRoom(std::shared_ptr<Connection> c);
  bool addLive(const std::shared_ptr<Connection>& c);  // false once the hub is stopping
  void removeLive(const std::shared_ptr<Connection>& c);
  bool stopping();
  bool cutOff();
  // The pool of a pooled agent key's live connections, made with its first.
  std::shared_ptr<AgentPool> poolOf(const std::string& key, const std::string& agentID);

  HubOptions options_;
  ParticipantLimits limits_;  // shared by each participant's connections
  const auth::Adapter& adapter_;
  boost::asio::thread_pool& blocking_;
  secretary::Recorder* secretary_;  // for readers paused until recording has room; may be null
  const auth::APIKeyAdapter* agentKeys_;  // may be null
  SharedPools* sharedPools_ = nullptr;  // null when running alone

  std::mutex poolsMu_;
  std::unordered_map<std::string, std::weak_ptr<AgentPool>> pools_;  // by key; guarded by poolsMu_

  ChannelRegistry registry_;  // who is in which channel
  ClusterLinkSlot cluster_;   // other nodes; the null link when running alone
  OpenRuns openRuns_;  // fed by every delivery of this node, its own and other nodes'
  Delivery delivery_;
  Membership membership_;
  HistoryRequests history_;
  OpenRunRequests openRunRequests_;
  ReplyRuns replyRuns_;
  MessageHandler handler_;
  // Every live connection, joined or not, for the clean stop.
  std::mutex liveLock_;
  std::unordered_set<std::shared_ptr<Connection>> live_;
  bool stopping_ = false;  // under liveLock_
  bool cutOff_ = false;    // under liveLock_
  std::atomic<bool> stopped_{false};  // set once the stop began: readers handle nothing more
  // Messages being routed on the blocking pool: the stop waits for their handling to end.
  std::atomic<size_t> routesAway_{0};
};

// A random version-4 UUID.
std::string generateUUID();

}  // namespace halyx
