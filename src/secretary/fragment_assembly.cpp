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

void Secretary::assembleAndSaveFinishedMessage(const protocol::EnvelopeMessage& ending) {
  const std::string& channel = ending.channel;
  const std::string& sid = ending.sessionID;
  bool stopped = ending.payload.type == "stop_stream";

  auto check = fileStore_.CheckAllFragmentsReceived(channel, sid, -1);
  if (!check) {
    Log("Secretary: failed to check fragments: {{e}}", "e", check.error());
    return;
  }
  if (check->count == 0) {
    Log("Secretary: no fragments found for session {{sid}}", "sid", sid);
    return;
  }
  if (!check->complete)
    Log("Secretary: not all fragments received for session {{sid}}, found={{n}}", "sid", sid, "n", check->count);
  Log("Secretary: found {{n}} fragments to assemble for session {{sid}}, all_received={{all}}", "n", check->count,
      "sid", sid, "all", check->complete);

  auto joined = fileStore_.AssembleFragments(channel, sid);
  if (!joined) {
    Log("Secretary: failed to assemble fragments: {{e}}", "e", joined.error());
    return;
  }
  Log("Secretary: assembled complete content (length={{len}})", "len", joined->size());
  if (joined->empty()) {
    Log("Secretary: assembled content is empty for session {{sid}}", "sid", sid);
    (void)fileStore_.DeleteStreamingFragments(channel, sid);
    return;
  }

  llm::Message reply = llm::Message::text("assistant", *joined, ending.unixMillis > 0 ? ending.unixMillis / 1000 : 0);
  // Read, append and write back under the session file's lock, so a compression of the same
  // file cannot come in between.
  std::optional<Error> missing;
  auto saved = fileStore_.UpdateSessionFile(
      channel, sid,
      [&](storage::SessionFile& doc) -> Status {
        if (missing) Log("Secretary: session file not found, creating new one: {{e}}", "e", *missing);
        doc.messages.push_back(reply);
        return {};
      },
      &missing);
  if (!saved) {
    Log("Secretary: failed to save assembled message: {{e}}", "e", saved.error());
    return;
  }
  if (auto st = fileStore_.DeleteStreamingFragments(channel, sid); !st)
    Log("Secretary: failed to delete fragments: {{e}}", "e", st.error());

  if (stopped) {
    Log("Secretary: cleaned up fragments for session {{sid}} due to stop_stream, fragments={{n}}", "sid", sid, "n",
        check->count);
    return;
  }
  protocol::EnvelopeMessage indexed = ending;
  if (auto* data = indexed.payload.data.if_object()) (*data)["content"] = *joined;
  if (auto st = msgStore_->SaveMessageIndex(indexed, assembledPreview(*joined)); !st) {
    Log("Secretary: failed to save assembled message index: {{e}}", "e", st.error());
    return;
  }
  Log("Secretary: assembled and saved complete message for session {{sid}}, fragments={{n}}, length={{l}}", "sid",
      sid, "n", check->count, "l", joined->size());
}

}  // namespace halyx::secretary
