// The hub's side of streamed replies: a piece whose index is not an integer from 0 to
// 999,999,999 is refused before routing; a reply that reaches its byte bound is recorded as
// stopped there and its further pieces refused; a message that would take its session file past
// its bound is refused (SESSION_TOO_LARGE); and a reply that ends without "finished" (its agent
// disconnected, its floor freed for idleness) is handed to the recorder as stopped at that moment.
// Everything here runs on the reader of the connection concerned, without touching the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "hub/connection.hpp"
#include "protocol/envelope.hpp"

namespace halyx {

namespace secretary {
class Recorder;
class SessionSizes;
}  // namespace secretary
namespace storage {
class SessionContents;
}

struct ReplyRunLimits {
  int64_t replyBytes = 4 << 20;  // the text of one streamed reply
  // Replies one connection streams at once; past it the one that went longest without a piece
  // is recorded as stopped.
  size_t runsPerConnection = 256;
  // The session file sizes are written by other processes too (a cluster): a message handed
  // over counts as written once the recorder has it.
  bool sizesShared = false;
};

// The stop of a sender's run in a session, addressed to the sender: what is recorded, and told to
// the other nodes, when a reply ends without "finished".
protocol::EnvelopeMessage runStop(const std::string& channel, const std::string& session, const std::string& sender,
                                  const char* reason);

class ReplyRuns {
 public:
  // Any of the pointers may be null: without a recorder nothing is handed over, without sizes
  // (or contents) no session is bounded.
  // Told of each reply it ends as stopped: the sender's run in the session, and why.
  using EndListener = std::function<void(const std::string& channel, const std::string& session,
                                         const std::string& sender, const char* reason)>;
  ReplyRuns(ReplyRunLimits limits, secretary::Recorder* recorder, secretary::SessionSizes* sizes,
            storage::SessionContents* contents, boost::asio::thread_pool& blocking, EndListener ended = {})
      : limits_(limits), recorder_(recorder), sizes_(sizes), contents_(contents), blocking_(blocking), ended_(std::move(ended)) {}

  // Before routing a chat message: false (logged, the sender told where that helps) when it is
  // not to be routed at all.
  bool admit(Connection& c, const boost::json::object& body);
  // After routing, before recording and delivery: false (logged, the sender told) when the
  // session file has no room for it. `forRecorder` is the recorder's copy; `recorded` gets
  // what gives back the room held for the message once it is recorded.
  bool routed(Connection& c, protocol::EnvelopeMessage& forRecorder, std::function<void()>& recorded);
  // The connection has ended: its open replies are recorded as stopped.
  void connectionEnded(Connection& c);
  // The speaker's floor in the session was freed for idleness: its reply is recorded as stopped.
  void floorFreed(const std::string& channel, const std::string& session, const std::string& speaker);

 private:
  // Hands the recorder the end of the sender's run in the session, as a stop.
  void stop(const std::string& channel, const std::string& session, const std::string& sender, const char* reason,
            std::function<void()> recorded);
  std::function<void()> giveBack(const std::string& channel, const std::string& session, int64_t bytes);
  // Ends the run as stopped at a bound; its further pieces are refused.
  void cut(Connection& c, const std::string& session, StreamingRun& run, const char* reason);
  void lookUpSize(const std::string& channel, const std::string& session);

  const ReplyRunLimits limits_;
  secretary::Recorder* recorder_;
  secretary::SessionSizes* sizes_;
  storage::SessionContents* contents_;
  boost::asio::thread_pool& blocking_;
  const EndListener ended_;
};

}  // namespace halyx
