// Inbound messages of one connection: malformed JSON closes it, joins and leaves go to
// membership; chat, history requests and other payloads go to routing.
#include <boost/beast/websocket/rfc6455.hpp>

#include "foundation/logger/log.hpp"
#include "protocol/inbound.hpp"
#include "server.hpp"

namespace halyx {

void Hub::handleMessage(const std::shared_ptr<Connection>& c, std::string_view text) {
  protocol::Inbound in = protocol::classify(text);
  switch (in.kind) {
    case protocol::Inbound::Kind::Malformed:
      Log("handleMessage: invalid JSON from {{p}}", "p", c->participantID);
      c->close(static_cast<uint16_t>(boost::beast::websocket::close_code::unknown_data), "Invalid JSON");
      return;
    case protocol::Inbound::Kind::Join:
      if (!protocol::hasText(in.body, "channel")) return;
      handleJoin(c, protocol::textMember(in.body, "channel"), protocol::textMember(in.body, "username"));
      return;
    case protocol::Inbound::Kind::Leave:
      if (!protocol::hasText(in.body, "channel")) return;
      handleLeave(c, protocol::textMember(in.body, "channel"));
      return;
    default:
      // Routing, moderation and history requests come with the router; until then they are
      // only logged.
      Log("handleMessage: no router for a message from {{p}}", "p", c->participantID);
      return;
  }
}

}  // namespace halyx
