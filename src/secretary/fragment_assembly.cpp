// Joining the stored pieces of a streamed reply into one assistant message.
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

}  // namespace

void Secretary::assembleAndSaveFinishedMessage(const protocol::EnvelopeMessage& ending, RecordingLane& lane,
                                               Repeats repeats) {
  const std::string& channel = ending.channel;
  const std::string& sid = ending.sessionID;
  bool stopped = ending.payload.type == "stop_stream";

  auto dir = fileStore_.partsDirPath(channel, sid);
  // A reply joined earlier in this batch removes these pieces at commit; one at a time, this
  // ending would come after that.
  if (dir && lane.removesAtCommit(*dir)) commit(lane);
  // The pieces this thread holds, else the fragment files.
  auto held = dir ? lane.pieces().take(*dir) : std::nullopt;
  // A reply joined before its recorder stopped: its pieces, delivered again ahead of it, go.
  if (repeats != Repeats::None && !stopped && alreadyIndexed(ending, lane)) {
    if (!held || held->onDisk) (void)fileStore_.DeleteStreamingFragments(channel, sid);
    return;
  }
  Result<storage::Fragments> fragments = held ? Result<storage::Fragments>(std::move(held->pieces))
                                              : fileStore_.ListStreamingFragments(channel, sid);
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
    if (onDisk) (void)fileStore_.DeleteStreamingFragments(channel, sid);
    return;
  }

  llm::Message reply = llm::Message::text("assistant", joined, ending.unixMillis > 0 ? ending.unixMillis / 1000 : 0);
  storage::Fragments unwritten = held ? std::move(held->unwritten) : storage::Fragments{};
  // A reply stopped before has no index row: only its text tells it was joined already.
  auto path = lane.writer().append(channel, sid, std::move(reply),
                                   repeats == Repeats::None ? storage::Repeat::No : storage::Repeat::Ending);
  if (!path) {
    Log("Secretary: failed to save assembled message: {{e}}", "e", path.error());
    return;
  }
  // The file is written, the pieces removed and the index row added at the batch's commit.
  PendingRecord record{.kind = stopped ? PendingRecord::Kind::StoppedReply : PendingRecord::Kind::Reply,
                       .envelope = ending,
                       .preview = assembledPreview(joined),
                       .sessionPath = *path,
                       .partsDir = *dir,
                       .removeFragments = onDisk,
                       .unwritten = std::move(unwritten),
                       .fragments = check.count,
                       .length = joined.size()};
  if (auto* data = record.envelope.payload.data.if_object()) (*data)["content"] = joined;
  lane.add(std::move(record));
}

}  // namespace halyx::secretary
