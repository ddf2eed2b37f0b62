// Inbound messages of one connection: malformed JSON closes it, joins and leaves go to
// membership, history and open-run requests are answered, everything else is rate-limited (chat), routed,
// acknowledged, handed to the recorder and delivered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "hub/channel_registry.hpp"
#include "hub/connection.hpp"
#include "hub/delivery.hpp"
#include "protocol/envelope.hpp"
#include "router/router.hpp"

namespace halyx {

namespace secretary {
class Recorder;
}

class HistoryRequests;
class Membership;
class OpenRunRequests;
class ReplyRuns;

class MessageHandler {
 public:
  // `router` and `secretary` may be null: without a router nothing is routed, without a
  // secretary nothing is recorded. History requests are answered on the blocking pool.
  MessageHandler(ChannelRegistry& registry, Delivery& delivery, Membership& membership, HistoryRequests& history,
                 OpenRunRequests& openRuns, ReplyRuns& replyRuns, boost::asio::thread_pool& blocking,
                 router::MessageRouter* router, secretary::Recorder* secretary);

  // A message whose routing may wait on the session store, taken out of the read's arena.
  struct WaitingRoute {
    boost::json::object body;
    router::SenderInfo sender;
    bool opensSession = false;
  };
  // One inbound text message of a connection, handled before its next one is read. A message
  // whose routing may wait on the store comes back unrouted: the reader routes it with route()
  // on the blocking pool and then gives it to finishRouting(), reading nothing meanwhile.
  std::optional<WaitingRoute> handleMessage(const std::shared_ptr<Connection>& c, std::string_view text);
  // Routes the message; runs on the blocking pool.
  Result<router::Routed> route(const WaitingRoute& w);
  // Answers a refused message, or acknowledges, records and delivers a routed one; runs where
  // the connection's reader runs.
  void finishRouting(const std::shared_ptr<Connection>& c, Result<router::Routed> routed, bool opensSession);

 private:
  // Counts a chat message against its participant's window for the routed channel; false (and
  // the sender told) when it is over the limit.
  bool checkRateLimit(const std::shared_ptr<Connection>& c, const std::string& key);
  // Logs the refusal (the line names the sender as {{p}}) and sends the sender the error event.
  void refuse(const std::shared_ptr<Connection>& c, const char* logLine, std::string error);

  ChannelRegistry& registry_;  // the hub's
  Delivery& delivery_;
  Membership& membership_;
  HistoryRequests& history_;
  OpenRunRequests& openRuns_;
  ReplyRuns& replyRuns_;
  boost::asio::thread_pool& blocking_;
  router::MessageRouter* router_;
  secretary::Recorder* secretary_;
};

}  // namespace halyx
