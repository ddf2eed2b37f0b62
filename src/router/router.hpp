// Turns one inbound client message into a routed envelope: validates it, settles the channel
// (a human's messages go to the human's dedicated channel), stamps id and time, attaches it to a
// session (creating and titling sessions as needed) and asks the moderator for its recipients.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <boost/json/object.hpp>

#include "core/error.hpp"
#include "moderator/moderator.hpp"
#include "protocol/envelope.hpp"
#include "storage/index.hpp"
#include "router/session_owners.hpp"

namespace halyx::router {

// Title of a session made for a message that named none.
inline constexpr std::string_view kNewSessionTitle = "新会话";
// A human's own channel: this prefix followed by the user's id.
inline constexpr std::string_view kDedicatedPrefix = "#user_";

// Outcomes of RouteMessage that callers act on, carried as the error's code: a held message is
// answered with a notice, a refused one is only logged. The texts stay as they are.
enum class RouteRefusal { Held = 1 };
const std::error_category& routeRefusalCategory();
inline std::error_code make_error_code(RouteRefusal r) { return {static_cast<int>(r), routeRefusalCategory()}; }
// Whether the error says the moderator held the message back.
bool isHeld(const Error& e);

struct SenderInfo {
  std::string participantID;
  std::string username;
  std::set<std::string> channels;  // the joined channels, each with its "#"
};

struct RouteInfo {
  bool isNewSession = false;     // this call created the envelope's session
  std::string generatedTitle;    // the title this call gave the session, or empty
};

struct Routed {
  protocol::EnvelopeMessage envelope;
  RouteInfo info;
};

class MessageRouter {
 public:
  // The session store and the moderator may be null; the steps that need them are skipped.
  MessageRouter(storage::MessageIndex* messages, storage::ChannelIndex& channels, storage::SessionIndex* sessions,
                moderator::Moderator* moderator)
      : msgStore_(messages), chStore_(channels), sessStore_(sessions), moderator_(moderator), owners_(sessions) {}

  // Fails with "missing channel", "missing payload", "invalid payload format", "missing payload
  // type", "invalid channel" or "invalid session_id" (a name that cannot be a single path
  // component), "not in channel", "session belongs to another channel", "message dropped by
  // moderator" or "message held by moderator".
  Result<Routed> RouteMessage(const boost::json::object& msg, const SenderInfo& sender);
  // Whether routing the message may wait on the session store: a session to create, one not
  // yet known, or a chat message's session that may still want its title. Such a message is
  // routed where waiting does no harm; the others never touch the store.
  bool mayWaitOnStore(const boost::json::object& msg);

 private:
  storage::MessageIndex* msgStore_;  // kept for callers that record; routing does not use it
  storage::ChannelIndex& chStore_;
  storage::SessionIndex* sessStore_;
  moderator::Moderator* moderator_;
  SessionOwners owners_;  // also remembers which sessions have a title
};

// The channel a message for `requested` (with its "#") goes to: the requested one when the
// sender is in it, otherwise the sender's dedicated channel; empty when there is neither.
// Nothing is created or logged, so callers may ask before routing. Null when there is neither;
// otherwise the name as `channels` holds it.
const std::string* routedChannel(const std::string& requested, const std::set<std::string>& channels);

// The text without surrounding blanks, tabs and line breaks, cut to 20 characters plus "...".
std::string generateTitleFromContent(std::string_view content);

}  // namespace halyx::router

template <>
struct std::is_error_code_enum<halyx::router::RouteRefusal> : std::true_type {};
