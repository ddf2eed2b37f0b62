// Which run a piece or an ending belongs to, and where each run keeps its pieces.
#include <filesystem>

#include "core/safe_name.hpp"
#include "foundation/logger/log.hpp"
#include "secretary/secretary.hpp"
#include "storage/file_store.hpp"
#include "storage/fs_util.hpp"

namespace halyx::secretary {
namespace {

// An error while looking counts as absent and does not throw, so a directory that cannot be
// examined is treated as if there were none.
bool exists(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir, ec);
}

}  // namespace

// Looks for the sender's open run first, then for a reply already swept, and only then starts a
// new run. On null the caller drops the piece.
OpenRun* Secretary::runFor(const protocol::EnvelopeMessage& piece, int64_t index, RecordingLane& lane,
                           Repeats repeats) {
  const std::string key = OpenRuns::keyOf(piece.channel, piece.sessionID);
  // Example: a run with three pieces that gets index 0 with Repeats::None is ended as stopped and
  // a new one starts; index 3, or index 0 delivered again, stays in the open run.
  if (OpenRun* run = lane.runs().find(key, piece.from)) {
    // Delivered again, a first piece is the same run's; anew, it begins another reply.
    if (index != 0 || run->pieces == 0 || repeats != Repeats::None) return run;
    Log("Secretary: {{p}} began a new reply in session {{sid}}; the open one is recorded as stopped", "p", piece.from,
        "sid", piece.sessionID);
    // Must come before the new directory is chosen, since the choice depends on which directories
    // open runs still use and which are due for removal.
    endRun(piece, piece.from, true, lane, repeats);
  } else if (lateForSweptRun(piece, index, lane)) {
    return nullptr;
  }
  auto dir = dirForNewRun(piece, lane, repeats);
  if (!dir) {
    Log("Secretary: failed to save streaming fragment - session={{sid}}, index={{idx}}, error={{e}}", "sid",
        piece.sessionID, "idx", index, "e", dir.error());
    return nullptr;
  }
  // Paired with runEnded in endRun; a run started without it would upset the count of its session.
  runStarted(piece.channel, piece.sessionID);
  return &lane.runs().start(key, piece.from, *dir);
}

Result<std::string> Secretary::dirForNewRun(const protocol::EnvelopeMessage& piece, RecordingLane& lane,
                                            Repeats repeats) {
  const std::string key = OpenRuns::keyOf(piece.channel, piece.sessionID);
  auto own = fileStore_.runDirPath(piece.channel, piece.sessionID, piece.from);
  // Delivered again after its recorder stopped, pieces continue the run they began there.
  if (repeats != Repeats::None) {
    if (auto dir = adoptable(piece, piece.from, lane)) return *dir;
  }
  // Example: while one sender's run uses the session's directory, a second sender starting in the
  // same session gets the directory made from its own name.
  auto main = fileStore_.partsDirPath(piece.channel, piece.sessionID);
  if (!main) return fail(main.error());
  // The usual single run keeps the session's directory; a second one at the same time its own.
  Result<std::string> dir = !lane.runs().uses(key, *main) ? main : own;
  if (!dir) return fail(dir.error());
  // A directory due for removal was joined already, and one held in memory is still being handled
  // by the lane; only files beyond those two cases are leftovers to join.
  if (!lane.removesAtCommit(*dir) && !lane.pieces().holds(*dir) && exists(*dir)) {
    // Pieces of a run that no longer exists: recorded as they were, before this run begins.
    Log("Secretary: pieces in session {{sid}} that no reply owns are recorded as stopped", "sid", piece.sessionID);
    joinRun(piece, *dir, true, lane, repeats);
  }
  return dir;
}

std::optional<std::string> Secretary::adoptable(const protocol::EnvelopeMessage& ending, const std::string& sender,
                                                RecordingLane& lane) {
  const std::string key = OpenRuns::keyOf(ending.channel, ending.sessionID);
  // The sender's own directory is tried before the session's shared one, and a path that cannot be
  // formed is skipped.
  for (auto dir : {fileStore_.runDirPath(ending.channel, ending.sessionID, sender),
                   fileStore_.partsDirPath(ending.channel, ending.sessionID)})
    if (dir && !lane.runs().uses(key, *dir) && !lane.removesAtCommit(*dir) && exists(*dir)) return *dir;
  return std::nullopt;
}

std::vector<std::string> Secretary::ownerlessDirs(const protocol::EnvelopeMessage& msg, RecordingLane& lane) {
  std::vector<std::string> dirs;
  auto main = fileStore_.partsDirPath(msg.channel, msg.sessionID);
  if (!main) return dirs;
  const std::string key = OpenRuns::keyOf(msg.channel, msg.sessionID);
  auto ownerless = [&](const std::string& dir) {
    return !lane.runs().uses(key, dir) && !lane.removesAtCommit(dir) && !lane.pieces().holds(dir) && exists(dir);
  };
  if (ownerless(*main)) dirs.push_back(*main);
  std::error_code ec;
  std::vector<std::string> others;
  // Run directories of other sessions lie beside this one's, so each name is matched to the
  // session. A parent that cannot be opened gives an empty loop.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(*main).parent_path(), ec)) {
    auto session = storage::sessionOfRunDir(e.path().filename().string());
    if (session && *session == msg.sessionID && ownerless(e.path().string())) others.push_back(e.path().string());
  }
  // Sorted so that the order of the recorded replies does not depend on how the file system lists
  // them; the session's own directory stays first.
  std::sort(others.begin(), others.end());
  dirs.insert(dirs.end(), others.begin(), others.end());
  return dirs;
}

bool Secretary::endRun(const protocol::EnvelopeMessage& ending, const std::string& sender, bool stopped,
                       RecordingLane& lane, Repeats repeats) {
  const std::string key = OpenRuns::keyOf(ending.channel, ending.sessionID);
  OpenRun* run = lane.runs().find(key, sender);
  if (!run) return false;
  // Moved out first: the join still needs the directory and the full flag after the run has left
  // the lane.
  OpenRun ended = std::move(*run);
  lane.runs().end(key, sender);
  runEnded(ending.channel, ending.sessionID);
  // A run cut at its bound was recorded then; its ending has nothing more to join.
  if (!ended.full) joinRun(ending, ended.dir, stopped, lane, repeats);
  return true;
}

void Secretary::runStarted(const std::string& channel, const std::string& session) {
  // Lanes belong to one worker each, but this map is shared by them all, hence the lock.
  std::lock_guard lk(mu_);
  auto& open = openRunSessions_[OpenRuns::keyOf(channel, session)];
  open.channel = channel;
  open.session = session;
  ++open.runs;
}

void Secretary::runEnded(const std::string& channel, const std::string& session) {
  std::lock_guard lk(mu_);
  auto it = openRunSessions_.find(OpenRuns::keyOf(channel, session));
  // Two senders streaming in one session count as 2; the first ending leaves 1 and the second
  // erases the entry. A session without an entry is ignored.
  if (it != openRunSessions_.end() && --it->second.runs <= 0) openRunSessions_.erase(it);
}

}  // namespace halyx::secretary
