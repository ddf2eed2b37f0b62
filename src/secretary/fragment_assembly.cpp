// Ending streamed replies: joining the stored pieces of a run into one assistant message.
#include <filesystem>

#include "foundation/logger/log.hpp"
#include "secretary/secretary.hpp"
#include "storage/file_store.hpp"
#include "storage/message_store.hpp"

namespace halyx::secretary {
namespace {

std::string assembledPreview(const std::string& text) {
  if (text.size() <= kPreviewBytes) return text;
  return text.substr(0, kPreviewBytes) + "...";
}

int64_t unixSecsOf(const protocol::EnvelopeMessage& m) { return m.unixMillis > 0 ? m.unixMillis / 1000 : 0; }

// The key a joined reply is stored under: the id of the "finished" that ends it, or for a
// stopped one the ending's id and the run's place, since one "stop_stream" may end several
// runs of a session and a piece ending its sender's earlier run stops only that one.
std::string replyKey(const protocol::EnvelopeMessage& ending, const std::string& dir, bool stopped) {
  if (!stopped) return ending.id;
  return "stopped:" + ending.id + ":" + std::filesystem::path(dir).filename().string();
}

}  // namespace

void Secretary::assembleAndSaveFinishedMessage(const protocol::EnvelopeMessage& ending, RecordingLane& lane,
                                               Repeats repeats) {
  const std::string key = OpenRuns::keyOf(ending.channel, ending.sessionID);
  if (ending.payload.type != "stop_stream") {
    if (endRun(ending, ending.from, false, lane, repeats)) return;
    if (lateForSweptRun(ending, std::nullopt, lane)) return;
    // Delivered again after its recorder stopped: the pieces on disk are this reply's.
    if (repeats != Repeats::None)
      if (auto dir = adoptable(ending, ending.from, lane)) return joinRun(ending, *dir, false, lane, repeats);
    recordFinishedContent(ending, lane, repeats);
    return;
  }
  bool ended = false;
  for (const auto& sender : ending.to.empty() ? lane.runs().senders(key) : ending.to) {
    if (endRun(ending, sender, true, lane, repeats)) {
      ended = true;
    } else if (repeats != Repeats::None) {
      if (auto dir = adoptable(ending, sender, lane)) {
        joinRun(ending, *dir, true, lane, repeats);
        ended = true;
      }
    }
  }
  // Addressed to no one, it ends whatever is streamed into the session, and takes with it the
  // pieces that no run owns any more (left by a crash, or by a join whose save failed).
  if (ending.to.empty())
    for (const auto& dir : ownerlessDirs(ending, lane)) {
      joinRun(ending, dir, true, lane, repeats);
      ended = true;
    }
  if (!ended) Log("Secretary: no fragments found for session {{sid}}", "sid", ending.sessionID);
}

void Secretary::joinRun(const protocol::EnvelopeMessage& ending, const std::string& dir, bool stopped,
                        RecordingLane& lane, Repeats repeats) {
  const std::string& channel = ending.channel;
  const std::string& sid = ending.sessionID;
  // A reply joined earlier in this batch removes these pieces at commit; one at a time, this
  // ending would come after that.
  if (lane.removesAtCommit(dir)) commit(lane);
  // The pieces this thread holds, else the fragment files.
  auto held = lane.pieces().take(dir);
  // A reply joined before its recorder stopped: its pieces, delivered again ahead of it, go.
  if (repeats != Repeats::None && !stopped && alreadyIndexed(ending, lane)) {
    if (!held || held->onDisk) (void)fileStore_.deleteFragmentsIn(dir, sid);
    return;
  }
  Result<storage::Fragments> fragments =
      held ? Result<storage::Fragments>(std::move(held->pieces)) : fileStore_.listFragmentsIn(dir);
  bool onDisk = !held || held->onDisk;
  if (!fragments) {
    Log("Secretary: failed to check fragments: {{e}}", "e", fragments.error());
    return;
  }
  storage::FragmentCheck check = storage::checkFragments(*fragments, -1);
  if (check.count == 0) {
    Log("Secretary: no fragments found for session {{sid}}", "sid", sid);
    return;
  }
  if (!check.complete)
    Log("Secretary: not all fragments received for session {{sid}}, found={{n}}", "sid", sid, "n", check.count);
  Log("Secretary: found {{n}} fragments to assemble for session {{sid}}, all_received={{all}}", "n", check.count,
      "sid", sid, "all", check.complete);

  std::string joined = storage::joinFragments(*fragments);
  Log("Secretary: assembled complete content (length={{len}})", "len", joined.size());
  if (joined.empty()) {
    Log("Secretary: assembled content is empty for session {{sid}}", "sid", sid);
    if (onDisk) (void)fileStore_.deleteFragmentsIn(dir, sid);
    return;
  }

  llm::Message reply = llm::Message::text("assistant", joined, unixSecsOf(ending));
  storage::Fragments unwritten = held ? std::move(held->unwritten) : storage::Fragments{};
  // A reply stopped before has no index row: only its text tells it was joined already.
  auto path = lane.writer().append(channel, sid, std::move(reply),
                                   repeats == Repeats::None       ? storage::Repeat::No
                                   : repeats == Repeats::Leftover ? storage::Repeat::EndingAnyTime
                                                                  : storage::Repeat::Ending,
                                   replyKey(ending, dir, stopped));
  if (!path) {
    Log("Secretary: failed to save assembled message: {{e}}", "e", path.error());
    return;
  }
  // The file is written, the pieces removed and the index row added at the batch's commit.
  PendingRecord record{.kind = stopped ? PendingRecord::Kind::StoppedReply : PendingRecord::Kind::Reply,
                       .envelope = indexedPart(ending),
                       .preview = assembledPreview(joined),
                       .sessionPath = *path,
                       .partsDir = dir,
                       .removeFragments = onDisk,
                       .unwritten = std::move(unwritten),
                       .fragments = check.count,
                       .length = joined.size()};
  lane.add(std::move(record));
}

void Secretary::recordFinishedContent(const protocol::EnvelopeMessage& ending, RecordingLane& lane, Repeats repeats) {
  const auto* data = ending.payload.data.if_object();
  const auto* content = data ? data->if_contains("content") : nullptr;
  if (!content || !content->is_string() || content->get_string().empty()) {
    Log("Secretary: no fragments found for session {{sid}}", "sid", ending.sessionID);
    return;
  }
  if (repeats != Repeats::None && alreadyIndexed(ending, lane)) return;
  std::string text(content->get_string());
  auto path = lane.writer().append(ending.channel, ending.sessionID, llm::Message::text("assistant", text, unixSecsOf(ending)),
                                   repeats == Repeats::None ? storage::Repeat::No : storage::Repeat::Ending, ending.id);
  if (!path) {
    Log("Secretary: failed to save assembled message: {{e}}", "e", path.error());
    return;
  }
  lane.add({.kind = PendingRecord::Kind::Reply,
            .envelope = indexedPart(ending),
            .preview = assembledPreview(text),
            .sessionPath = *path,
            .fragments = 0,
            .length = text.size()});
}

}  // namespace halyx::secretary
