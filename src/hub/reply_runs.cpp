/*
 * Bounds the replies a connection streams and the session room they take. admit() tests a piece
 * before routing and routed() counts it afterwards, both on the connection's map of runs by
 * session; no lock is taken on that map, so calls for one connection must not overlap. Room
 * reserved in `sizes_` is returned through a callback, run at once or handed on to run after
 * recording. A stopped run stays in the map, so that its later pieces are recognised and dropped.
 */
#include "hub/reply_runs.hpp"


#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/random.hpp"
#include "protocol/events.hpp"
#include "protocol/inbound.hpp"
#include "protocol/stream_piece.hpp"
#include "secretary/recorder.hpp"
#include "secretary/session_sizes.hpp"
#include "storage/session_contents.hpp"

namespace halyx {

namespace bj = boost::json;

namespace {

// Null or a non-object gives null, so lookups can be chained: with no payload, the data and its
// status simply come out missing.
const bj::value* member(const bj::value* v, std::string_view key) {
  const auto* o = v ? v->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

std::string_view textOf(const bj::value* v) { return v && v->is_string() ? std::string_view(v->get_string()) : ""; }

std::string status(const bj::value& data) { return std::string(textOf(member(&data, "status"))); }

}  // namespace

// The sender is also the only recipient, because a stop without recipients would stand for
// everyone in the session.
protocol::EnvelopeMessage runStop(const std::string& channel, const std::string& session, const std::string& sender,
                                  const char* reason) {
  bj::object data;
  data["reason"] = reason;
  return {.id = random::uuid4(),
          .channel = channel,
          .sessionID = session,
          .from = sender,
          .to = {sender},
          .unixMillis = text::unixMillis(),
          .payload = {"stop_stream", std::move(data)}};
}

bool ReplyRuns::admit(Connection& c, const bj::object& body) {
  const bj::value* payload = body.if_contains("payload");
  const bj::value* data = member(payload, "data");
  if (textOf(member(payload, "type")) != "chat" || !data || !protocol::isStreamPiece(*data)) return true;
  auto index = protocol::pieceIndex(*data);
  if (!index) {
    Log("handleMessage: piece with an invalid index from {{p}} dropped: {{i}}", "p", c.participantID, "i",
        bj::serialize(*member(data, "index")));
    return false;
  }
  std::string session = protocol::textMember(body, "session_id");
  if (session.empty()) return true;  // a session of its own, opened by routing
  auto& runs = c.streaming.bySession;
  auto it = runs.find(session);
  if (it != runs.end() && *index == 0 && it->second.bytes > 0) {
    // A new reply from the start: the recorder ends the open one as stopped itself.
    giveBack(it->second.channel, session, it->second.reserved)();
    runs.erase(it);
    it = runs.end();
  }
  if (it != runs.end() && it->second.stopped) {
    Log("handleMessage: piece of a stopped reply from {{p}} in session {{sid}} dropped", "p", c.participantID, "sid",
        session);
    return false;
  }
  int64_t bytes = static_cast<int64_t>(textOf(member(data, "content")).size());
  // Only tested here; routed() adds the bytes. With a bound of 100 and 90 held, a piece of 10
  // passes and one of 11 cuts the reply.
  if ((it == runs.end() ? 0 : it->second.bytes) + bytes <= limits_.replyBytes) return true;
  // A first piece that is too large still gets an entry, to carry the stopped mark. Its channel is
  // empty, so cut() queues no stop for it and connectionEnded() skips it.
  if (it == runs.end()) it = runs.emplace(session, StreamingRun{}).first;
  Log("handleMessage: reply of {{p}} in session {{sid}} reached its bound of {{n}} bytes; recorded as stopped",
      "p", c.participantID, "sid", session, "n", limits_.replyBytes);
  cut(c, session, it->second, "reply_too_large");
  metrics::of(metrics::hub().refused, metrics::Refusal::ReplyTooLarge).add();
  sendError(c, protocol::encodeLimitError("REPLY_TOO_LARGE", "reply too large: its further pieces are dropped"),
            "handleMessage");
  return false;
}

bool ReplyRuns::routed(Connection& c, protocol::EnvelopeMessage& forRecorder, std::function<void()>& recorded) {
  if (forRecorder.payload.type != "chat" || forRecorder.sessionID.empty()) return true;
  const bj::value& data = forRecorder.payload.data;
  std::string st = status(data);
  if (st == "thinking") return true;
  const std::string& session = forRecorder.sessionID;
  std::string_view content = textOf(member(&data, "content"));
  auto& runs = c.streaming.bySession;
  auto run = runs.find(session);
  const bool piece = protocol::isStreamPiece(data);
  // Pieces of 40 and 60 escaped bytes with a record overhead of K reserve 40 + K and then 60. The
  // finished message adds only K, since the text was reserved with its pieces, and 100 + 2K is
  // given back.
  int64_t room = secretary::escapedBytes(content);
  if (!piece || run == runs.end()) room += secretary::kRecordOverheadBytes;
  if (st == "finished" && run != runs.end()) room = secretary::kRecordOverheadBytes;

  if (sizes_) {
    bool lookUp = false;
    if (!sizes_->reserve(forRecorder.channel, session, room, &lookUp)) {
      Log("handleMessage: session {{sid}} would pass its bound of {{n}} bytes; message from {{p}} refused", "sid",
          session, "n", sizes_->limit(), "p", c.participantID);
      metrics::of(metrics::hub().refused, metrics::Refusal::SessionTooLarge).add();
      sendError(c, protocol::encodeLimitError("SESSION_TOO_LARGE", "session too large: start a new session"),
                "handleMessage");
      // The run is cut, and entered first if need be, so admit() drops the pieces that follow
      // instead of each being refused here with another error event.
      if (piece) {
        if (run == runs.end()) run = runs.emplace(session, StreamingRun{.channel = forRecorder.channel}).first;
        cut(c, session, run->second, "session_too_large");
      }
      return false;
    }
    if (lookUp) lookUpSize(forRecorder.channel, session);
  }

  std::function<void()> giveBackNow;
  if (piece) {
    if (run == runs.end()) {
      run = runs.emplace(session, StreamingRun{.channel = forRecorder.channel}).first;
      if (runs.size() > limits_.runsPerConnection) {
        // The reply that went longest without a piece is let go, recorded as it stands.
        auto oldest = std::min_element(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
          // The new run has not been touched yet and would look oldest, so it is ordered last.
          // With two runs allowed, touched at 5 and 9, the one at 5 goes.
          return a.first != session && (b.first == session || a.second.touched < b.second.touched);
        });
        // An open run gives its room back once its stop is recorded. A stopped one had its stop
        // queued by cut(), so its room goes back at once. The erase comes last because the names
        // passed are references into the entry.
        if (!oldest->second.stopped)
          stop(oldest->second.channel, oldest->first, c.participantID, "too_many_replies",
               giveBack(oldest->second.channel, oldest->first, oldest->second.reserved));
        else
          giveBack(oldest->second.channel, oldest->first, oldest->second.reserved)();
        runs.erase(oldest);
        run = runs.find(session);
      }
    }
    run->second.channel = forRecorder.channel;
    run->second.bytes += static_cast<int64_t>(content.size());
    run->second.reserved += room;
    run->second.touched = ++c.streaming.clock;
    return true;  // its room is held until the run ends
  }
  if (st == "finished" && run != runs.end()) {
    // Cut at a bound, the run was recorded then: the content this ending carries is not.
    if (run->second.stopped)
      if (auto* o = forRecorder.payload.data.if_object()) (*o)["content"] = "";
    room += run->second.reserved;
    runs.erase(run);
  }
  giveBackNow = giveBack(forRecorder.channel, session, room);
  // The room is returned before the caller's own callback runs, and that callback is kept, not
  // replaced.
  recorded = [before = std::move(recorded), after = std::move(giveBackNow)] {
    after();
    if (before) before();
  };
  return true;
}

void ReplyRuns::connectionEnded(Connection& c) {
  for (auto& [session, run] : c.streaming.bySession) {
    if (run.channel.empty()) continue;
    if (run.stopped)
      giveBack(run.channel, session, run.reserved)();
    else
      stop(run.channel, session, c.participantID, "agent_disconnected", giveBack(run.channel, session, run.reserved));
  }
  c.streaming.bySession.clear();
}

void ReplyRuns::floorFreed(const std::string& channel, const std::string& session, const std::string& speaker) {
  // No room is given back: it is still counted in the connection's run, which this call does not
  // touch.
  stop(channel, session, speaker, "floor_idle", {});
}

void ReplyRuns::cut(Connection& c, const std::string& session, StreamingRun& run, const char* reason) {
  // The reserved room stays with the run until a new reply replaces it, its finished message
  // arrives, it is pushed out by newer runs or the connection ends.
  run.stopped = true;
  if (!run.channel.empty()) stop(run.channel, session, c.participantID, reason, {});
}

void ReplyRuns::stop(const std::string& channel, const std::string& session, const std::string& sender,
                     const char* reason, std::function<void()> recorded) {
  if (ended_) ended_(channel, session, sender, reason);
  // With no recorder to call it later, the callback runs here, or the reserved room would never be
  // returned.
  if (!recorder_) {
    if (recorded) recorded();
    return;
  }
  // A full queue is told here only: the stop is queued all the same.
  (void)recorder_->OnMessage(runStop(channel, session, sender, reason), std::move(recorded));
}

std::function<void()> ReplyRuns::giveBack(const std::string& channel, const std::string& session, int64_t bytes) {
  if (!sizes_ || bytes <= 0) return [] {};
  // Channel and session are copied, since the callback may run after the run's entry is erased.
  return [sizes = sizes_, channel, session, bytes, stays = limits_.sizesShared] {
    sizes->release(channel, session, bytes, stays);
  };
}

void ReplyRuns::lookUpSize(const std::string& channel, const std::string& session) {
  // Called only when `sizes_` is set. Without stored contents the size is reported as 0 at once;
  // otherwise it is read on the blocking pool, and the message that caused the lookup goes on
  // without waiting for it.
  if (!contents_) {
    sizes_->looked(channel, session, 0);
    return;
  }
  boost::asio::post(blocking_, [sizes = sizes_, contents = contents_, channel, session] {
    sizes->looked(channel, session, contents->bytesOf(channel, session));
  });
}

}  // namespace halyx
