// The recorder's appends to sessions, for one recording thread: messages are queued per session
// and written together at commit, each session's outcome then reported under the key append
// gave. Not thread-safe: one appender belongs to one thread.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.hpp"
#include "storage/append_journal.hpp"
#include "foundation/llm/message.hpp"

namespace halyx::storage {

// How one session fared in a commit.
struct SessionWriteOutcome {
  Status status;
  // The error of reading a session that was not there (a new one was created), when so.
  std::optional<Error> missing;
  int64_t bytes = -1;  // the session's size once written, when the backend knows it
};

// How a message delivered again, which may have been written before, is told from a new one
// among the session's last messages.
enum class Repeat {
  No,    // a new message: always appended
  Same,  // left out if one of them equals it
  // A joined reply: left out if one of them, of its role and time, ends with its text (the
  // pieces delivered again are the last ones: those acknowledged before are not).
  Ending,
  // A reply left over by a crash: left out if one of its role, whatever its time, ends with its
  // text (a stop recorded before the crash) or begins with it (the reply was joined and written,
  // and the crash came before its pieces, only the first of which were on disk, were removed).
  EndingAnyTime,
};

class SessionAppender {
 public:
  virtual ~SessionAppender() = default;
  // Queues the message for the end of the session and returns the key of the session's outcome
  // at commit. Nothing is written yet; an invalid name fails now. `envelopeID` is the id the
  // message was routed with (for a joined reply, the key of that reply): a backend that keys
  // messages by it stores a message delivered again once.
  virtual Result<std::string> append(const std::string& channelID, const std::string& sessionID, llm::Message msg,
                                     Repeat repeat = Repeat::No, const std::string& envelopeID = {}) = 0;
  virtual bool hasPending() const = 0;
  // Writes every session appended to since the last commit and returns each one's outcome by key.
  virtual std::unordered_map<std::string, SessionWriteOutcome> commit() = 0;
  // The journal flush the last commit's records went out in: the batches of one flush share an
  // index transaction. None when it journaled nothing, or the backend keeps no journal.
  virtual std::optional<AppendJournal::Flush> lastFlush() const { return std::nullopt; }
};

}  // namespace halyx::storage
