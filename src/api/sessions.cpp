/*
 * Answers the session API: users list, read, rename and delete their sessions, and agents read a
 * session's history. A validating action runs first, checks the token or key and stores the
 * caller's identity in the arguments' context; the actions after it take the participant from
 * there, not from a request parameter. Session rows and access checks come from the session index,
 * message texts from the session contents. Each store is tested for null before its first use, and
 * refusals are returned as ordinary results with a status and a message.
 */
#include "api/sessions.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <variant>

#include <boost/json/parse.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/token_check.hpp"
#include "auth/adapter.hpp"
#include "core/path_clean.hpp"
#include "core/text_forms.hpp"
#include "foundation/logger/plain_log.hpp"
#include "platform/http/http_context.hpp"
#include "storage/index.hpp"
#include "storage/session_contents.hpp"
#include "storage/file_store.hpp"

namespace halyx::api {

namespace bj = boost::json;
using apiframe::ActionResult;
using apiframe::Args;
using apiframe::MakeReply;
using logger::PlainLog;

namespace {

// The context keys under which the validating actions leave the caller for the actions that
// follow.
constexpr const char* kParticipantID = "participant_id";
constexpr const char* kUsername = "username";

ActionResult refuse(int code, std::string_view message) { return MakeReply(code).WithHelp(message); }

void attachIdentity(Args& a, const auth::TokenInfo& info) {
  a.ctxt[kParticipantID] = info.participantID;
  a.ctxt[kUsername] = info.username;
}

// Database times are UTC: written with "Z".
bj::value timeValue(const text::SysTime& t) { return bj::value(text::rfc3339(t, true)); }
// A session without a recorded activity time gives JSON null, so the key is still present in the
// answer.
bj::value timeValue(const std::optional<text::SysTime>& t) { return t ? timeValue(*t) : bj::value(nullptr); }

// Whether the session is one the caller may read: among its most recently active sessions, and
// known. Nullopt when it is; otherwise the answer (the same for reading and renaming).
std::optional<ActionResult> refuseForeign(const Deps& d, const std::string& participant, const std::string& sessionID,
                                          const char* caller) {
  // The same limit as in getUserSessions, so that what is listed there can also be opened. A
  // session beyond it is refused even if it belongs to the caller.
  auto own = d.sessions->GetUserSessions(participant, kUserSessionLimit);
  if (!own) {
    PlainLog("[ERROR] %s: failed to get user sessions: %v", caller, own.error());
    return refuse(500, "failed to verify session access");
  }
  // A session that does not exist gets the same 403 as one of somebody else's.
  if (std::none_of(own->begin(), own->end(), [&](const auto& s) { return s.id == sessionID; }))
    return refuse(403, "you don't have access to this session");
  return std::nullopt;
}

// The number of UTF-8 characters in valid UTF-8 text (the JSON reader accepts nothing else).
size_t characters(std::string_view s) {
  // Counts the bytes that are not continuation bytes (10xxxxxx). "é" is C3 A9: C3 masked with C0
  // gives C0 and counts, A9 gives 80 and does not, so the result is 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The title of a rename's body, trimmed of surrounding white space; or the refusal.
std::variant<std::string, ActionResult> titleOf(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  // A parse error and a valid value that is no object, such as a list, end in the same 400.
  const auto* o = ec ? nullptr : v.if_object();
  if (!o) return refuse(400, "the body must be a JSON object with a \"title\"");
  const auto* title = o->if_contains("title");
  if (!title) return refuse(400, "missing title");
  if (!title->is_string()) return refuse(400, "title must be a string");
  // A view into the parsed value, valid only while v lives; the accepted title is therefore copied
  // on return.
  std::string_view t = title->get_string();
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = t.find_first_not_of(kSpace);
  // Must come before the substr: text of white space alone, or none, has no first character to
  // start from.
  if (first == std::string_view::npos) return refuse(400, "title must not be empty");
  // For "  Plan A " first is 2 and the last kept position 7, so 7 - 2 + 1 = 6 characters remain.
  t = t.substr(first, t.find_last_not_of(kSpace) - first + 1);
  // Measured after trimming and in characters, not bytes; a title of exactly the limit is
  // accepted.
  if (characters(t) > kMaxTitleCharacters)
    return refuse(400, "title is too long: at most " + std::to_string(kMaxTitleCharacters) + " characters");
  // Tabs and line breaks were trimmed at the ends but are refused inside the title. The cast
  // matters where char is signed: bytes of multi-byte characters would be negative and pass for
  // control characters.
  if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return refuse(400, "title must not contain control characters");
  return std::string(t);
}

}  // namespace

// Returns "" both when no validating action has run and when the stored value is not exactly a
// std::string, since any_cast does not convert. Callers answer "" with 401.
std::string getParticipantIDFromContext(const Args& a) {
  auto it = a.ctxt.find(kParticipantID);
  if (it == a.ctxt.end()) return "";
  const auto* id = std::any_cast<std::string>(&it->second);
  return id ? *id : "";
}

// The cookie wins over the parameter "t", which is read only when the cookie is missing or empty.
// On success the result is next(), which hands the request to the following action.
ActionResult validateToken(const Deps& d, Args& a, http::HttpContext& ctx) {
  std::string token = ctx.cookie("t").value_or("");
  if (token.empty()) token = a.Get("t");
  if (token.empty()) return refuse(401, "unauthorized");
  if (!d.adapter) return refuse(500, "auth adapter not initialized");
  return checkToken(*d.adapter, token, [&a](const auth::Verification& v) -> ActionResult {
    // The session API is the human's: an agent key names no user here.
    if (!v.info || v.info->kind != "human") return refuse(401, "invalid token");
    // Has to happen before next(): the following action knows the caller only through the context.
    attachIdentity(a, *v.info);
    return apiframe::next();
  });
}

ActionResult getUserSessions(const Deps& d, Args& a, http::HttpContext&) {
  std::string participant = getParticipantIDFromContext(a);
  if (participant.empty()) return refuse(401, "unauthorized");
  PlainLog("[DEBUG] getUserSessions: participant_id=%s", participant);
  if (!d.channels || !d.sessions) return refuse(500, "store not initialized");
  auto sessions = d.sessions->GetUserSessions(participant, kUserSessionLimit);
  if (!sessions) {
    PlainLog("[ERROR] getUserSessions: failed to get sessions: %v", sessions.error());
    return refuse(500, "failed to get user sessions");
  }
  PlainLog("[DEBUG] getUserSessions: found %d sessions", sessions->size());
  bj::array list;
  // A user's sessions are mostly in one channel: each channel is read once.
  std::map<std::string, std::optional<std::string>> channelNames;
  for (const auto& s : *sessions) {
    // try_emplace stores an empty name before the lookup, so a channel that is not found is
    // remembered too and not asked for again. Thirty sessions in two channels cost two lookups.
    auto [known, isNew] = channelNames.try_emplace(s.channelID);
    if (isNew)
      if (auto channel = d.channels->GetChannelByID(s.channelID); channel && *channel) known->second = (*channel)->name;
    if (!known->second) continue;  // a session of a channel without its row is not listed
    list.push_back(bj::object{{"channel_id", s.channelID},
                              {"channel_name", *known->second},
                              {"created_at", timeValue(s.createdAt)},
                              {"is_active", s.isActive},
                              {"last_active", timeValue(s.lastActive)},
                              {"message_count", s.messageCount},
                              {"session_id", s.id},
                              {"title", s.title}});
  }
  return MakeReply(200).WithData(bj::value(std::move(list)));
}

ActionResult getSessionHistory(const Deps& d, Args& a, http::HttpContext&) {
  std::string sessionID = a.Get("session_id");
  if (sessionID.empty()) return refuse(400, "missing session_id parameter");
  std::string participant = getParticipantIDFromContext(a);
  if (participant.empty()) return refuse(401, "unauthorized");
  PlainLog("[DEBUG] getSessionHistory: participant_id=%s, session_id=%s", participant, sessionID);
  if (!d.sessions || !d.messages) return refuse(500, "store not initialized");
  // Only the caller's own sessions, and only the most recently active of them, may be read.
  if (auto refused = refuseForeign(d, participant, sessionID, "getSessionHistory")) return std::move(*refused);
  // The access check saw only the list; the full row is read separately and may be gone by now,
  // which gives 404.
  auto session = d.sessions->GetSession(sessionID);
  if (!session || !*session) return refuse(404, "session not found");
  if (!d.contents) return refuse(500, "store not initialized");
  // If the contents cannot be read, the error is logged and the view stays without messages; the
  // answer is still 200 with the session's own data.
  storage::MessagesView view;
  if (auto read = d.contents->userVisibleMessages((*session)->channelID, sessionID); !read)
    PlainLog("[ERROR] getSessionHistory: failed to get messages from file store: %v", read.error());
  else
    view = std::move(*read);

  // The lambda below owns what it writes, because it may run after this function has returned. The
  // messages sit behind a shared pointer, so copying the lambda does not copy them.
  storage::SessionInfo s = **session;
  bool compressed = view.compressed;
  auto messages = std::make_shared<std::vector<llm::Message>>(std::move(view.messages));
  return MakeReply(200).WithData([s, compressed, messages](json::Writer& w) {
    w.beginObject().key("messages").beginArray();
    for (const auto& m : *messages) llm::writeMessage(w, m);
    w.endArray().key("session").beginObject();
    w.member("channel_id", s.channelID).key("created_at").string(text::rfc3339(s.createdAt, true));
    w.member("created_by", s.createdBy).member("id", s.id).memberBool("is_active", s.isActive);
    w.memberBool("is_compressed", compressed).key("last_active");
    // The key last_active is already written, so exactly one value must follow in either case.
    if (s.lastActive)
      w.string(text::rfc3339(*s.lastActive, true));
    else
      w.null();
    w.memberInt("message_count", s.messageCount).member("summary", s.summary).member("title", s.title);
    w.endObject().endObject();
  });
}

// Passes three gates in order: the session is among the caller's recent ones, it still exists, and
// the caller created it. Being able to read a session is not enough to rename it. The body is
// examined last, so a caller without the right gets 403 whatever the title looks like.
ActionResult renameSession(const Deps& d, Args& a, http::HttpContext& ctx) {
  std::string sessionID = a.Get("session_id");
  if (sessionID.empty()) return refuse(400, "missing session_id parameter");
  std::string participant = getParticipantIDFromContext(a);
  if (participant.empty()) return refuse(401, "unauthorized");
  PlainLog("[DEBUG] renameSession: participant_id=%s, session_id=%s", participant, sessionID);
  if (!d.sessions) return refuse(500, "store not initialized");
  // The same sessions as the caller may read, answered the same way for the others.
  if (auto refused = refuseForeign(d, participant, sessionID, "renameSession")) return std::move(*refused);
  auto session = d.sessions->GetSession(sessionID);
  if (!session || !*session) return refuse(404, "session not found");
  if ((*session)->createdBy != participant) return refuse(403, "only the session creator can rename this session");
  auto title = titleOf(ctx.request.body());
  if (auto* refused = std::get_if<ActionResult>(&title)) return std::move(*refused);
  // Refers into the variant, which has to stay alive and unchanged until the answer is built.
  const std::string& newTitle = std::get<std::string>(title);
  if (auto st = d.sessions->UpdateSessionTitle(sessionID, newTitle); !st) {
    PlainLog("[ERROR] renameSession: failed to update the title: %v", st.error());
    return refuse(500, "failed to rename session");
  }
  PlainLog("[INFO] Session renamed: %s by user: %s", sessionID, participant);
  return MakeReply(200).WithData(bj::value(bj::object{{"session_id", sessionID}, {"title", newTitle}}));
}

// Looks the session up directly instead of through the caller's recent sessions. A creator can
// therefore delete one that has dropped out of that list, and an unknown ID gives 404 where
// renaming gives 403.
ActionResult deleteSession(const Deps& d, Args& a, http::HttpContext&) {
  std::string sessionID = a.Get("session_id");
  if (sessionID.empty()) return refuse(400, "missing session_id parameter");
  std::string participant = getParticipantIDFromContext(a);
  if (participant.empty()) return refuse(401, "unauthorized");
  PlainLog("[DEBUG] deleteSession: participant_id=%s, session_id=%s", participant, sessionID);
  if (!d.sessions) return refuse(500, "store not initialized");
  auto session = d.sessions->GetSession(sessionID);
  if (!session || !*session) return refuse(404, "session not found");
  if ((*session)->createdBy != participant) return refuse(403, "only the session creator can delete this session");
  if (auto st = d.sessions->DeleteSession(sessionID); !st) {
    PlainLog("[ERROR] deleteSession: failed to delete session: %v", st.error());
    return refuse(500, "failed to delete session");
  }
  PlainLog("[INFO] Session deleted successfully: %s by user: %s", sessionID, participant);
  return MakeReply(200);
}

// The counterpart of validateToken for agents: the key comes from the parameter only, no cookie is
// consulted, and a human's token is refused like an invalid key.
ActionResult validateAgentAPIKey(const Deps& d, Args& a, http::HttpContext&) {
  std::string key = a.Get("api_key");
  if (key.empty()) return refuse(401, "missing api_key");
  if (!d.adapter) return refuse(500, "auth adapter not initialized");
  return checkToken(*d.adapter, key, [&a](const auth::Verification& v) -> ActionResult {
    if (!v.info || v.info->kind != "agent") {
      PlainLog("[ERROR] validateAgentAPIKey: invalid api_key");
      return refuse(401, "invalid api_key");
    }
    attachIdentity(a, *v.info);
    PlainLog("[DEBUG] validateAgentAPIKey: validated agent %s", v.info->username);
    return apiframe::next();
  });
}

ActionResult getAgentSessionHistory(const Deps& d, Args& a, http::HttpContext&) {
  std::string raw = a.Get("channel");
  if (raw.empty()) return refuse(400, "missing channel parameter");
  // Agents send "#general" as %23general, or escaped twice as %2523general: the path segment
  // is decoded already, and the channel once more as a query component.
  std::string plus = raw;
  // Done before decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a b+c".
  std::replace(plus.begin(), plus.end(), '+', ' ');
  std::string channel;
  if (!percentDecode(plus, &channel)) {
    // Names the first malformed escape, as URL decoders do.
    size_t bad = 0;
    // Runs only to word the log entry. For "ab%2Gcd" the "%" at 2 is followed by "2" and "G", so
    // bad is 2 and "%2G" is logged. A "%" at the very end fails the bounds check in hex, and
    // substr then returns just what is left.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') continue;
      auto hex = [&](size_t k) { return k < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[k])); };
      if (!hex(i + 1) || !hex(i + 2)) {
        bad = i;
        break;
      }
    }
    PlainLog("[ERROR] getAgentSessionHistory: failed to unescape channel: %v",
             "invalid URL escape " + text::quote(raw.substr(bad, 3)));
    return refuse(400, "invalid channel parameter");
  }
  std::string sessionID = a.Get("session_id");
  if (sessionID.empty()) return refuse(400, "missing session_id parameter");
  std::string participant = getParticipantIDFromContext(a);
  if (participant.empty()) return refuse(401, "unauthorized");
  PlainLog("[DEBUG] getAgentSessionHistory: channel=%s, session_id=%s, agent=%s", channel, sessionID, participant);
  if (!d.contents) return refuse(500, "file store not initialized");
  auto view = d.contents->llmReadyMessages(channel, sessionID);
  // A failed read is answered as a session without history, with 200 and an empty list, so that an
  // agent can begin a new session.
  if (!view) {
    PlainLog("[ERROR] getAgentSessionHistory: failed to get LLM ready messages: %v", view.error());
    PlainLog("[DEBUG] getAgentSessionHistory: returning empty history for new session %s", sessionID);
    return MakeReply(200).WithData(bj::value(bj::object{
        {"channel", channel}, {"is_compressed", false}, {"messages", bj::array()}, {"session_id", sessionID}}));
  }
  bj::array messages;
  // Text parts are joined without a separator and parts of other types are dropped; a message left
  // without text is omitted, so the list may be shorter than the view's.
  for (const auto& m : view->messages) {
    std::string text;
    for (const auto& part : m.content)
      if (part.type == "text") text += part.text;
    if (!text.empty()) messages.push_back(bj::object{{"content", text}, {"role", m.role}});
  }
  PlainLog("[DEBUG] getAgentSessionHistory: returning %d messages (compressed: %v) for session %s", messages.size(),
           view->compressed, sessionID);
  // An empty result is sent as null, whereas the failed read above sends []. The size was logged
  // before this line because the list is moved from here.
  bj::value list = messages.empty() ? bj::value(nullptr) : bj::value(std::move(messages));
  return MakeReply(200).WithData(bj::value(bj::object{
      {"channel", channel}, {"is_compressed", view->compressed}, {"messages", std::move(list)}, {"session_id", sessionID}}));
}

}  // namespace halyx::api
