// History requests over the WebSocket, and what a new connection is sent of stored messages.
#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "hub/channel_registry.hpp"
#include "hub/connection.hpp"

namespace halyx {

namespace storage {
class SessionContents;
class MessageIndex;
}

class HistoryRequests {
 public:
  // Either store may be null, which skips what needs it.
  HistoryRequests(const ChannelRegistry& registry, storage::SessionContents* contents, storage::MessageIndex* messages)
      : registry_(registry), contents_(contents), messages_(messages) {}

  // Answers a history request with the session's stored messages; failures get no answer.
  void handleRequestHistory(const std::shared_ptr<Connection>& c, const boost::json::object& msg);
  // Stored messages of the connection's channels, sent at connect.
  void pushOfflineMessages(const std::shared_ptr<Connection>& c);

 private:
  const ChannelRegistry& registry_;
  storage::SessionContents* contents_;
  storage::MessageIndex* messages_;
};

}  // namespace halyx
