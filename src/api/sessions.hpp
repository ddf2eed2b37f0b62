// The session and history API: the signed-in user's sessions, a session's history, its renaming
// and its deletion for the web client, and a session's LLM-ready history for agents.
#pragma once

#include <string>

#include "api/api_deps.hpp"
#include "foundation/apiframe/api.hpp"

namespace halyx::api {

// Actions. Each token check attaches the caller's participant id and user name to the request.
apiframe::ActionResult validateToken(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);
apiframe::ActionResult getUserSessions(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);
apiframe::ActionResult getSessionHistory(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);
// PATCH with the JSON body {"title": "..."}: renames one of the caller's own sessions.
apiframe::ActionResult renameSession(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);
apiframe::ActionResult deleteSession(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);
apiframe::ActionResult validateAgentAPIKey(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);
apiframe::ActionResult getAgentSessionHistory(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);

// The participant id an earlier token check attached ("" when none).
std::string getParticipantIDFromContext(const apiframe::Args& a);

// How many of a user's sessions are listed, and how far back access reaches.
inline constexpr int64_t kUserSessionLimit = 100;
// The longest title a rename takes, in characters: the session list shows a line of it, and a
// generated title is far shorter.
inline constexpr size_t kMaxTitleCharacters = 200;

}  // namespace halyx::api
