/*
 * Checks a client message field by field and fills an envelope from it, stopping with an error at
 * the first step that refuses it. The channel is settled before the session is checked, because
 * ownership is compared with the channel the message really goes to. A chat message then passes
 * session creation, the moderator and titling, in that order, each working on the same envelope.
 * What is learnt of sessions stays in owners_, which both admission and mayWaitOnStore read, so
 * later messages can often do without the store.
 */
#include "router/router.hpp"

#include <chrono>

#include "foundation/logger/log.hpp"
#include "platform/random.hpp"
#include "core/safe_name.hpp"
#include "core/text_forms.hpp"
#include "protocol/inbound.hpp"

namespace halyx::router {

namespace bj = boost::json;

namespace {

// Counted in code points, not bytes: twenty Chinese characters take 60 bytes of UTF-8 and still
// fit.
constexpr size_t kTitleCharacters = 20;

// The channel the message goes to, with the redirection to a dedicated channel logged.
std::string settleChannel(const std::string& requested, const SenderInfo& sender) {
  const std::string* channel = routedChannel(requested, sender.channels);
  if (!channel) return "";
  if (*channel != requested) Log("RouteMessage: using user dedicated channel {{c}}", "c", *channel);
  return *channel;
}

// The text a session's title is made from: the content, or the first text part of content sent as
// parts (the words that go with attached files).
std::string chatContent(const bj::value& data) {
  // An empty result leaves the session untitled, so a later chat message in it can still supply
  // the title.
  if (!data.is_object()) return "";
  const bj::value* content = data.get_object().if_contains("content");
  if (!content || !content->is_array()) return protocol::textMember(data.get_object(), "content");
  for (const auto& part : content->get_array()) {
    const auto* o = part.if_object();
    if (!o || protocol::textMember(*o, "type") != "text") continue;
    if (std::string text = protocol::textMember(*o, "text"); !text.empty()) return text;
  }
  return "";
}

}  // namespace

Result<Routed> MessageRouter::RouteMessage(const bj::object& msg, const SenderInfo& sender) {
  std::string channel = protocol::textMember(msg, "channel");
  if (channel.empty()) return fail("missing channel");
  const bj::value* payload = msg.if_contains("payload");
  if (!payload) return fail("missing payload");
  if (!payload->is_object()) return fail("invalid payload format");
  std::string type = protocol::textMember(payload->get_object(), "type");
  if (type.empty()) return fail("missing payload type");
  // The "#" goes on before the check, so the name checked is the form that is looked up among the
  // sender's channels.
  channel = protocol::withHash(std::move(channel));
  // Channel and session names become directory and file names of the recordings.
  if (!isSafePathComponent(channel)) return fail("invalid channel");
  std::string sessionID = protocol::textMember(msg, "session_id");
  if (!isSafePathComponent(sessionID)) return fail("invalid session_id");
  if (sender.channels.empty()) return fail("not in channel");
  channel = settleChannel(channel, sender);
  if (channel.empty()) return fail("not in channel");
  SessionOwners::Admission admission;
  if (!sessionID.empty()) {
    // A failed store look-up admits the message with titled false; the refusal below needs a known
    // owner that differs from the settled channel.
    admission = owners_.admit(sessionID, channel);
    if (!admission.admitted) return fail("session belongs to another channel");
  }

  Routed r;
  protocol::EnvelopeMessage& e = r.envelope;
  e.id = random::uuid4();
  e.unixMillis = text::unixMillis();
  if (auto* to = msg.if_contains("to"); to && to->is_array())
    for (const auto& v : to->get_array())
      if (v.is_string()) e.to.emplace_back(v.get_string());
  e.sessionID = std::move(sessionID);

  const bool chat = type == "chat";
  if (chat && e.sessionID.empty() && sessStore_) {
    std::string id = random::uuid4();
    // If creation fails the message is still routed, with an empty session id, which also skips
    // the titling step below.
    if (auto st = sessStore_->CreateSession(id, channel, std::string(kNewSessionTitle), sender.participantID); !st) {
      Log("RouteMessage: failed to create session: {{e}}", "e", st.error());
    } else {
      Log("RouteMessage: auto-created session {{sid}} for channel {{c}}", "sid", id, "c", channel);
      owners_.created(id, channel);
      e.sessionID = std::move(id);
      r.info.isNewSession = true;
    }
  }
  e.channel = channel;
  e.from = sender.participantID;
  e.fromUsername = sender.username;
  e.payload.type = type;
  if (auto* data = payload->get_object().if_contains("data")) e.payload.data = *data;

  // When the moderator fails, or names an action not listed here, the recipients taken from the
  // message's own "to" stay in force; "deliver" replaces them.
  if (chat && moderator_) {
    auto d = moderator_->ProcessMessage(e, chStore_);
    if (!d) {
      Log("RouteMessage: moderator failed: {{e}}, using default routing", "e", d.error());
    } else if (d->action == "drop") {
      Log("RouteMessage: message {{id}} dropped by moderator", "id", e.id);
      return fail("message dropped by moderator");
    } else if (d->action == "hold") {
      Log("RouteMessage: message {{id}} held by moderator", "id", e.id);
      // Carries a code, unlike the drop above, so that isHeld can tell the two apart without
      // comparing texts.
      return fail(Error("message held by moderator", RouteRefusal::Held));
    } else if (d->action == "deliver") {
      e.to = std::move(d->targets);
    }
  }

  // A session created above comes through here too: its admission was left at the default, titled
  // false, so its first message can name it at once.
  if (chat && !e.sessionID.empty() && sessStore_ && !admission.titled) {
    auto session = sessStore_->RoutingSession(e.sessionID);
    if (session && *session && !((*session)->title == kNewSessionTitle || (*session)->title.empty()))
      owners_.titled(e.sessionID);
    if (session && *session && ((*session)->title == kNewSessionTitle || (*session)->title.empty())) {
      if (std::string content = chatContent(e.payload.data); !content.empty()) {
        std::string title = generateTitleFromContent(content);
        if (auto st = sessStore_->UpdateSessionTitle(e.sessionID, title); !st) {
          Log("RouteMessage: failed to update session title: {{e}}", "e", st.error());
        } else {
          Log("RouteMessage: auto-generated session title: {{t}}", "t", title);
          // Marked only after the store took the title; after a failed update the next chat
          // message tries again.
          owners_.titled(e.sessionID);
          r.info.generatedTitle = std::move(title);
        }
      }
    }
  }
  Log("RouteMessage: routed message {{id}} from {{u}} in {{c}}", "id", e.id, "u", sender.username, "c", channel);
  return r;
}

// Mirrors the store look-ups in RouteMessage and must change with them. Without a session id only
// a chat message creates a session; with one, a chat message also needs the title to be settled.
bool MessageRouter::mayWaitOnStore(const bj::object& msg) {
  if (!sessStore_) return false;
  const bj::value* payload = msg.if_contains("payload");
  const bj::value* type = payload && payload->is_object() ? payload->get_object().if_contains("type") : nullptr;
  const bool chat = type && type->is_string() && type->get_string() == "chat";
  const bj::value* session = msg.if_contains("session_id");
  if (!session || !session->is_string() || session->get_string().empty()) return chat;
  return !owners_.settled(session->get_string(), chat);
}

const std::string* routedChannel(const std::string& requested, const std::set<std::string>& channels) {
  if (auto it = channels.find(requested); it != channels.end()) return &*it;
  // The set is ordered, so the first match in byte order wins, and the bare prefix does not count.
  // With "#ops" and "#user_7" joined, a request for "#general" yields "#user_7". The pointer
  // refers into the caller's set and lasts only as long as that element.
  for (const auto& c : channels)
    if (c.size() > kDedicatedPrefix.size() && c.starts_with(kDedicatedPrefix)) return &c;
  return nullptr;
}

const std::error_category& routeRefusalCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "route"; }
    std::string message(int) const override { return "message held by moderator"; }
  };
  // Error codes compare categories by address, so there must be exactly one instance.
  static const Category category;
  return category;
}

bool isHeld(const Error& e) { return e.code() == RouteRefusal::Held; }

std::string generateTitleFromContent(std::string_view content) {
  constexpr std::string_view kBlanks = " \t\n\r";
  size_t first = content.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  content = content.substr(first, content.find_last_not_of(kBlanks) - first + 1);

  std::string head;
  size_t count = 0;
  // Counts on past the limit without appending, to learn whether anything was cut: 25 characters
  // give the first 20 plus "...". A text that fits is returned with its bytes unchanged, while in
  // a cut one undecodable bytes become U+FFFD.
  for (size_t i = 0; i < content.size(); ++count) {
    text::Rune r = text::decodeRune(content, i);
    if (count < kTitleCharacters) text::appendRune(head, r.cp < 0 ? 0xFFFD : static_cast<uint32_t>(r.cp));
    i += static_cast<size_t>(r.len);
  }
  if (count <= kTitleCharacters) return std::string(content);
  return head + "...";
}

}  // namespace halyx::router
