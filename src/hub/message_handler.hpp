// Inbound messages of one connection: malformed JSON closes it, joins and leaves go to
// membership, history and open-run requests are answered, everything else is rate-limited (chat), routed,
// acknowledged, handed to the recorder and delivered.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "hub/channel_registry.hpp"
#include "hub/connection.hpp"
#include "hub/delivery.hpp"
#include "protocol/envelope.hpp"

namespace halyx {

namespace router {
class MessageRouter;
}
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

  // One inbound text message of a connection, handled before its next one is read.
  void handleMessage(const std::shared_ptr<Connection>& c, std::string_view text);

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
