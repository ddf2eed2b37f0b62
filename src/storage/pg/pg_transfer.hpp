// Moving a data/ directory into PostgreSQL and session files back out of it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "platform/pg/pool.hpp"

namespace halyx::storage {

struct TransferCounts {
  int64_t sessions = 0;   // session files
  int64_t messages = 0;   // messages in them
  int64_t pieces = 0;     // pieces of unfinished replies
  int64_t uploads = 0;    // uploaded files
  int64_t indexRows = 0;  // rows of the SQLite index (channels, members, sessions, messages, summaries)
};

// Loads <dir>/messages (session files and the pieces under parts/), <dir>/halyx.db (the index)
// and <dir>/uploads into the database, all in one transaction. Refused when the database
// already holds session contents: an import fills an empty database, it does not merge.
Result<TransferCounts> importDataDir(pg::Pool& pool, const std::string& dir);

// Writes every session's file to <dir>/messages/<channel>/<session>.json in the file format
// (the envelope ids stay in the database), the pieces of unfinished replies under parts/, and
// the uploads to <dir>/uploads with their times, and the index to <dir>/halyx.db. Refused when
// <dir>/messages, <dir>/uploads or <dir>/halyx.db already exists.
Result<TransferCounts> exportDataDir(pg::Pool& pool, const std::string& dir);

}  // namespace halyx::storage
