// Replies an earlier process left unfinished: recorded as stopped once, then removed. And the
// replies still open at a clean stop, recorded as stopped the same way.
#include <filesystem>
#include <map>

#include "core/text_forms.hpp"

#include "core/safe_name.hpp"
#include "foundation/logger/log.hpp"
#include "platform/random.hpp"
#include "secretary/secretary.hpp"
#include "storage/file_store.hpp"

namespace halyx::secretary {
namespace {

namespace fs = std::filesystem;

// A stop addressed to no one: it ends every run of the session and takes the pieces no run owns.
protocol::EnvelopeMessage stopEverything(const std::string& channel, const std::string& session, const char* reason) {
  boost::json::object data;
  data["reason"] = reason;
  return secretaryEnvelope(random::uuid4(), channel, session, "stop_stream", std::move(data));
}

}  // namespace

namespace {

// The pieces directories in the parts directories now, by session (channel, session), with when
// each session's pieces were last written; removes what an interrupted removal left.
struct OnDisk {
  std::vector<std::string> dirs;  // names in the channel's parts directory
  int64_t writtenMs = 0;
};
std::map<std::pair<std::string, std::string>, OnDisk> scanParts(storage::FileStore& fileStore,
                                                                 const Secretary::SessionFilter& mine) {
  std::map<std::pair<std::string, std::string>, OnDisk> sessions;
  std::error_code ec;
  for (const auto& channelDir : fs::directory_iterator(fileStore.messagesDir(), ec)) {
    std::string channel = channelDir.path().filename().string();
    std::error_code partsError;
    for (const auto& e : fs::directory_iterator(channelDir.path() / "parts", partsError)) {
      std::string name = e.path().filename().string();
      std::optional<std::string> session;
      if (name.starts_with(storage::kRemovedPrefix)) {
        session = std::nullopt;
      } else if (auto ofRun = storage::sessionOfRunDir(name)) {
        session = ofRun;
      } else if (isSafePathComponent(name) && !name.empty()) {
        session = name;
      }
      if (!session && !name.starts_with(storage::kRemovedPrefix)) continue;
      if (session && (!mine || mine(channel, *session))) {
        std::error_code timeError;
        auto written = fs::last_write_time(e.path(), timeError);
        int64_t ms = timeError ? text::unixMillis()
                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::file_clock::to_sys(written).time_since_epoch())
                                     .count();
        auto& s = sessions[{channel, *session}];
        s.dirs.push_back(name);
        s.writtenMs = std::max(s.writtenMs, ms);
        continue;
      }
      if (session) continue;
      // A removal cut short: the pieces were joined already, only the directory is left. Whose
      // it was cannot be told from its name alone when that was cut, so any node may remove it.
      std::error_code removeError;
      fs::remove_all(e.path(), removeError);
      if (removeError)
        Log("Secretary: failed to remove {{dir}}: {{e}}", "dir", e.path().string(), "e", removeError.message());
    }
  }
  return sessions;
}

bool exists(const std::string& dir) {
  std::error_code ec;
  return fs::exists(dir, ec);
}

}  // namespace

namespace {
// The pieces another node wrote of the sessions wanted, brought into fragment files here first.
void restorePieces(storage::FileStore& fileStore, const Secretary::SessionFilter& mine) {
  fileStore.restoreMirroredPieces(
      [&](const std::string& channel, const std::string& session) { return !mine || mine(channel, session); });
}
}  // namespace

size_t Secretary::sweepLeftoverRuns(const SessionFilter& mine) {
  restorePieces(fileStore_, mine);
  auto sessions = scanParts(fileStore_, mine);
  for (const auto& [s, onDisk] : sessions) {
    auto stop = stopEverything(s.first, s.second, "unfinished");
    stop.unixMillis = onDisk.writtenMs;
    // A sweep cut short by another crash may have written the reply already.
    (void)OnMessage(stop, {}, Repeats::Leftover);
  }
  if (!sessions.empty())
    Log("Secretary: {{n}} sessions have replies left unfinished; they are recorded as stopped", "n", sessions.size());
  return sessions.size();
}

std::vector<Secretary::LeftoverRuns> Secretary::leftoverRunsOnDisk(const SessionFilter& mine) {
  std::vector<LeftoverRuns> out;
  restorePieces(fileStore_, mine);
  for (auto& [s, onDisk] : scanParts(fileStore_, mine))
    out.push_back({.channel = s.first, .session = s.second, .dirs = std::move(onDisk.dirs), .writtenMs = onDisk.writtenMs});
  return out;
}

void Secretary::stopLeftoverRuns(LeftoverRuns runs) {
  auto stop = stopEverything(runs.channel, runs.session, "unfinished");
  stop.unixMillis = runs.writtenMs;
  std::string channel = runs.channel, session = runs.session;
  // Like any stop, queued even when the queue is full.
  (void)post(channel, session, [this, stop = std::move(stop), runs = std::move(runs)](RecordingLane& lane) {
    endLeftoverRuns(stop, runs, lane);
  });
}

void Secretary::endLeftoverRuns(const protocol::EnvelopeMessage& stop, const LeftoverRuns& runs, RecordingLane& lane) {
  const std::string key = OpenRuns::keyOf(runs.channel, runs.session);
  bool ended = false;
  // The runs the backlog opened or continued; any other open run of the session is not theirs.
  for (const auto& sender : runs.senders) {
    if (!endRun(stop, sender, true, lane, Repeats::Leftover)) continue;
    lane.swept().add(key, sender);
    ended = true;
  }
  // The directories on disk at the takeover that no run took up since: whose they were is not
  // known, so a late piece of any sender's counts as theirs.
  auto main = fileStore_.partsDirPath(runs.channel, runs.session);
  if (main) {
    for (const auto& name : runs.dirs) {
      std::string dir = (fs::path(*main).parent_path() / name).string();
      if (lane.runs().uses(key, dir) || lane.removesAtCommit(dir) || lane.pieces().holds(dir) || !exists(dir)) continue;
      joinRun(stop, dir, true, lane, Repeats::Leftover);
      lane.swept().add(key, "");
      ended = true;
    }
  }
  if (!ended) Log("Secretary: no fragments found for session {{sid}}", "sid", runs.session);
}

bool Secretary::lateForSweptRun(const protocol::EnvelopeMessage& msg, std::optional<int64_t> piece,
                                RecordingLane& lane) {
  if (lane.swept().empty()) return false;
  const std::string key = OpenRuns::keyOf(msg.channel, msg.sessionID);
  // A first piece begins a reply of the sender's own.
  if (piece == 0 || !lane.swept().contains(key, msg.from)) {
    if (piece == 0) lane.swept().forget(key, msg.from);
    return false;
  }
  if (piece) {
    Log("Secretary: piece {{idx}} from {{p}} in session {{sid}} came after its reply was recorded as stopped; dropped",
        "idx", *piece, "p", msg.from, "sid", msg.sessionID);
  } else {
    Log("Secretary: the ending from {{p}} in session {{sid}} came after its reply was recorded as stopped; dropped",
        "p", msg.from, "sid", msg.sessionID);
    lane.swept().forget(key, msg.from);
  }
  return true;
}

bool Secretary::DrainEndingOpenRuns(std::chrono::steady_clock::time_point deadline) {
  if (!Drain(deadline)) return false;
  std::vector<std::pair<std::string, std::string>> open;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, s] : openRunSessions_) open.emplace_back(s.channel, s.session);
  }
  for (const auto& [channel, session] : open) (void)OnMessage(stopEverything(channel, session, "server_stopping"), {});
  if (!open.empty()) Log("Secretary: {{n}} replies still streamed at the stop are recorded as stopped", "n", open.size());
  return Drain(deadline);
}

}  // namespace halyx::secretary
