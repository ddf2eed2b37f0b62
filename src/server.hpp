// The connection hub: authenticates and upgrades /ws requests, keeps the channel and agent
// registries, and delivers to live members.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth/adapter.hpp"
#include "config.hpp"
#include "connection.hpp"
#include "storage/channel_store.hpp"

namespace halyx {

namespace http {
class HttpContext;
}

struct HubSettings {
  std::string agentName;  // the configured `name`; empty keeps the token's name
  std::chrono::milliseconds pingInterval{60'000};  // between keep-alive pings
  std::chrono::milliseconds pongTimeout{10'000};   // for the pong to a ping
  QueueLimits queue;
  size_t maxMessageBytes = 32768;  // a larger inbound message closes the connection with 1009
};

HubSettings hubSettingsFrom(const Config& cfg);

class Hub {
 public:
  Hub(HubSettings settings, const auth::Adapter& adapter, storage::ChannelStore& channels,
      boost::asio::thread_pool& blocking)
      : settings_(std::move(settings)), adapter_(adapter), store_(channels), blocking_(blocking) {}

  // The /ws handler: returns when the connection has ended.
  boost::asio::awaitable<void> handleWebSocket(http::HttpContext& ctx);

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

  // Live members of a channel (a copy), for tests and delivery.
  std::vector<std::shared_ptr<Connection>> members(const std::string& channel);
  size_t channelCount();

 private:
  // After the upgrade: greets, keeps alive and reads until the connection ends, then cleans up.
  boost::asio::awaitable<void> serveConnection(std::shared_ptr<Connection> c);

  HubSettings settings_;
  const auth::Adapter& adapter_;
  storage::ChannelStore& store_;
  boost::asio::thread_pool& blocking_;

  // Registry lock: the channel registry, member sets, each connection's channels and username.
  std::shared_mutex registryLock_;
  std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Connection>>> registry_;
  // Agent lock (taken before the registry lock when both are held): the agent registry.
  std::shared_mutex agentLock_;
  std::unordered_set<std::shared_ptr<Connection>> agents_;
};

// A random version-4 UUID.
std::string generateUUID();

}  // namespace halyx
