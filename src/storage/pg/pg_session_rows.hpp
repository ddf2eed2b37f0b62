// Session contents in PostgreSQL: the document's header row, a row per recorded message and
// the compression records, read back as the SessionFile the file backend would load.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/pool.hpp"
#include "storage/session_file.hpp"

namespace halyx::storage {

// Appends one message, made by one insert (which also makes the header row of a new session,
// created now). With an envelope id, a message already stored under it is not stored again:
// false then, true when the message was stored.
Result<bool> appendSessionMessage(pg::Connection& c, const std::string& channelID, const std::string& sessionID,
                                  const llm::Message& msg, const std::string& envelopeID = {});

// Writes a whole document whose session has no rows yet (an import), in the caller's transaction.
Status insertSessionDocument(pg::Connection& c, const SessionFile& doc);

// The session's document, by one query whatever its length; nullopt when there is none.
Result<std::optional<SessionFile>> loadSessionDocument(pg::Connection& c, const std::string& channelID,
                                                       const std::string& sessionID);

struct SessionKey {
  std::string channelID, sessionID;
};
// Every session that has a document, by channel and then session id.
Result<std::vector<SessionKey>> listSessionDocuments(pg::Connection& c);

}  // namespace halyx::storage
