/*
 * Converts a session between its in-memory form and its JSON text. Encoding writes the members in
 * a fixed order and leaves out the optional ones that are empty; decoding looks members up by key,
 * so it accepts them in any order and treats an absent or null one as empty. A new member
 * therefore has to be added on both sides: a key the decoder does not read is lost when the
 * session is next encoded. The functions share no state, and a decoding error returns no partly
 * filled session.
 */
#include "storage/session_file.hpp"

#include <boost/json.hpp>

#include "platform/db_time.hpp"
#include "platform/json_writer.hpp"

namespace halyx::storage {

namespace bj = boost::json;

// Just the first content part counts, and the marker must stand at its very start: text with a
// space before the marker, or a marker in the second part, makes an ordinary message. A message
// without content is not a summary.
bool isSummaryMessage(const llm::Message& m) {
  return !m.content.empty() && m.content[0].type == "text" && m.content[0].text.starts_with(kSummaryMarker);
}

// The creator stays empty, and encoding then writes it as an empty string, so a caller that knows
// the creator sets it on the result.
SessionFile newSessionFile(const std::string& channelID, const std::string& sessionID) {
  SessionFile f;
  f.sessionID = sessionID;
  f.channelID = channelID;
  f.createdAt = std::chrono::system_clock::now();
  return f;
}

std::string encodeSessionFile(const SessionFile& f) {
  // About 400 bytes per indented message: one allocation for most files.
  json::Writer w(json::Layout::Indent2, 1024 + 400 * f.messages.size());
  w.beginObject()
      .member("session_id", f.sessionID)
      .member("channel_id", f.channelID)
      .member("created_by", f.createdBy)
      .member("created_at", text::rfc3339(f.createdAt));
  // Written apart from the messages array, so the summary does not shift the positions of the
  // messages.
  if (f.compressedSummary) llm::writeMessage(w.key("compressed_summary"), *f.compressedSummary);
  // The array is written even when there are no messages, unlike the compression members below.
  w.key("messages").beginArray();
  for (const auto& m : f.messages) llm::writeMessage(w, m);
  w.endArray();
  if (f.compressionInfo) {
    w.key("compression_info")
        .beginObject()
        .member("compressed_at", text::rfc3339(f.compressionInfo->compressedAt))
        .memberInt("original_message_count", f.compressionInfo->originalMessageCount)
        .memberInt("recent_messages_kept", f.compressionInfo->recentMessagesKept)
        .endObject();
  }
  // No entries means no key at all; decoding turns the missing key back into an empty list, so
  // nothing is lost.
  if (!f.compressionBoundaries.empty()) {
    w.key("compression_boundaries").beginArray();
    for (const auto& b : f.compressionBoundaries) {
      w.beginObject()
          .member("compressed_at", text::rfc3339(b.compressedAt))
          .memberInt("summary_index", b.summaryIndex)
          .memberInt("original_count", b.originalCount)
          .memberInt("kept_recent_count", b.keptRecentCount)
          .memberInt("summary_message_index", b.summaryMessageIndex)
          .endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

namespace {

// Readers for one member; an absent or null member leaves the target empty.
Status readText(const bj::object& o, std::string_view key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return fail("cannot read " + std::string(key) + ": expected a string");
  *out = std::string(it->value().get_string());
  return {};
}

Status readInt(const bj::object& o, std::string_view key, int64_t* out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  boost::system::error_code ec;
  // The conversion must be exact: 3 and 3.0 both give 3, while 3.5, a string or a number beyond 64
  // signed bits is an error.
  auto n = it->value().to_number<int64_t>(ec);
  if (ec) return fail("cannot read " + std::string(key) + ": expected an integer");
  *out = n;
  return {};
}

Status readTime(const bj::object& o, std::string_view key, text::SysTime* out) {
  std::string s;
  // An empty string is treated like an absent member, so the target keeps its value and the time
  // parser is not run on it.
  if (auto st = readText(o, key, &s); !st || s.empty()) return st;
  auto t = dbtime::parse(s);
  if (!t) return fail(Error::wrap("cannot read " + std::string(key), t.error()));
  *out = *t;
  return {};
}

Result<CompressionInfo> readInfo(const bj::value& v) {
  if (!v.is_object()) return fail("cannot read compression_info: expected an object");
  const auto& o = v.get_object();
  CompressionInfo c;
  Status st = readTime(o, "compressed_at", &c.compressedAt);
  // Each read runs only if those before it succeeded, so st ends up holding the first error.
  // Absent counts stay 0.
  if (st) st = readInt(o, "original_message_count", &c.originalMessageCount);
  if (st) st = readInt(o, "recent_messages_kept", &c.recentMessagesKept);
  if (!st) return fail(st.error());
  return c;
}

// The same chain as in readInfo; one malformed entry makes the decoding of the whole session fail,
// not just of that entry.
Result<CompressionBoundary> readBoundary(const bj::value& v) {
  if (!v.is_object()) return fail("cannot read compression_boundaries: expected objects");
  const auto& o = v.get_object();
  CompressionBoundary b;
  Status st = readTime(o, "compressed_at", &b.compressedAt);
  if (st) st = readInt(o, "summary_index", &b.summaryIndex);
  if (st) st = readInt(o, "original_count", &b.originalCount);
  if (st) st = readInt(o, "kept_recent_count", &b.keptRecentCount);
  if (st) st = readInt(o, "summary_message_index", &b.summaryMessageIndex);
  if (!st) return fail(st.error());
  return b;
}

}  // namespace

Result<SessionFile> decodeSessionFile(std::string_view textIn) {
  // The document is the file's first JSON text: a process killed while appending may have left
  // bytes after it, which the append's journal removes at the next start.
  boost::system::error_code ec;
  bj::parser parser;
  parser.write_some(textIn, ec);
  if (ec) return fail(ec.message());
  bj::value v = parser.release();
  if (!v.is_object()) return fail("cannot read session file: expected an object");
  const auto& o = v.get_object();
  SessionFile f;
  Status st = readText(o, "session_id", &f.sessionID);
  if (st) st = readText(o, "channel_id", &f.channelID);
  if (st) st = readText(o, "created_by", &f.createdBy);
  if (st) st = readTime(o, "created_at", &f.createdAt);
  if (!st) return fail(st.error());
  if (auto it = o.find("compressed_summary"); it != o.end() && !it->value().is_null()) {
    auto m = llm::readMessage(it->value());
    if (!m) return fail(m.error());
    f.compressedSummary = std::move(*m);
  }
  if (auto it = o.find("messages"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return fail("cannot read messages: expected an array");
    // For 40 stored messages there is space for 41, so adding one does not reallocate the vector
    // and move the other 40.
    f.messages.reserve(it->value().get_array().size() + 1);  // room for the append that usually follows
    for (const auto& item : it->value().get_array()) {
      auto m = llm::readMessage(item);
      // One unreadable message fails the whole session. Skipping it would drop it for good when
      // the session is encoded again.
      if (!m) return fail(m.error());
      f.messages.push_back(std::move(*m));
    }
  }
  if (auto it = o.find("compression_info"); it != o.end() && !it->value().is_null()) {
    auto c = readInfo(it->value());
    if (!c) return fail(c.error());
    f.compressionInfo = *c;
  }
  if (auto it = o.find("compression_boundaries"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return fail("cannot read compression_boundaries: expected an array");
    for (const auto& item : it->value().get_array()) {
      auto b = readBoundary(item);
      if (!b) return fail(b.error());
      f.compressionBoundaries.push_back(*b);
    }
  }
  return f;
}

}  // namespace halyx::storage
