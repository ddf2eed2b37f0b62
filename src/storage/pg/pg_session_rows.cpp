/*
 * Turns a session document into rows of three tables and back. A live message goes in by
 * appendSessionMessage, a whole document by insertSessionDocument, and loadSessionDocument
 * rebuilds either kind with one query whose JSON columns are parsed here. The functions work on
 * the caller's connection and start no transaction of their own, so the several inserts of a whole
 * document are one unit only inside the caller's transaction.
 */
#include "storage/pg/pg_session_rows.hpp"

#include <boost/json.hpp>

#include "storage/pg/pg_times.hpp"

namespace halyx::storage {

namespace bj = boost::json;

namespace {

// PostgreSQL runs the header insert although the main insert never refers to it. When the session
// has a header already, $3 goes unused and created_at keeps its first value.
constexpr std::string_view kAppend = R"SQL(
WITH header AS (
    INSERT INTO session_documents (channel_id, session_id, created_at) VALUES ($1, $2, $3)
    ON CONFLICT DO NOTHING)
INSERT INTO session_messages (channel_id, session_id, envelope_id, body) VALUES ($1, $2, $4, $5)
ON CONFLICT (envelope_id) DO NOTHING)SQL";

constexpr std::string_view kInsertHeader = R"SQL(
INSERT INTO session_documents (channel_id, session_id, created_by, created_at, compressed_summary,
                               compressed_at, original_message_count, recent_messages_kept)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8))SQL";

constexpr std::string_view kInsertMessage =
    "INSERT INTO session_messages (channel_id, session_id, body) VALUES ($1, $2, $3)";

constexpr std::string_view kInsertCompression = R"SQL(
INSERT INTO session_compressions (channel_id, session_id, position, compressed_at, summary_index,
                                  original_count, kept_recent_count, summary_message_index)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8))SQL";

// The header, the messages in order and the compression records, in one row.
constexpr std::string_view kLoad = R"SQL(
SELECT d.created_by, d.created_at, d.compressed_summary, d.compressed_at, d.original_message_count,
       d.recent_messages_kept,
       (SELECT json_agg(m.body ORDER BY m.id) FROM session_messages m
         WHERE m.channel_id = d.channel_id AND m.session_id = d.session_id),
       (SELECT json_agg(json_build_array(c.compressed_at, c.summary_index, c.original_count,
                                         c.kept_recent_count, c.summary_message_index) ORDER BY c.position)
          FROM session_compressions c WHERE c.channel_id = d.channel_id AND c.session_id = d.session_id)
  FROM session_documents d WHERE d.channel_id = $1 AND d.session_id = $2)SQL";

// The error_code form of parse lets malformed text come back as a failed Result instead of an
// exception.
Result<bj::value> parseJson(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return fail("cannot read " + std::string(what) + ": " + ec.message());
  return v;
}

Status readMessages(std::string_view text, std::vector<llm::Message>& out) {
  auto v = parseJson(text, "session messages");
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("cannot read session messages: expected an array");
  out.reserve(v->get_array().size() + 1);
  for (const auto& item : v->get_array()) {
    auto m = llm::readMessage(item);
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
  }
  return {};
}

Status readBoundaries(std::string_view text, std::vector<CompressionBoundary>& out) {
  auto v = parseJson(text, "compression records");
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("cannot read compression records: expected an array");
  for (const auto& item : v->get_array()) {
    const bj::array* a = item.if_array();
    if (!a || a->size() != 5) return fail("cannot read compression records: expected five numbers");
    // The five follow the order of json_build_array in kLoad, so the two must change together.
    // Present-day nanosecond times are near 1.7e18, far above the 2^53 (about 9.0e15) up to which
    // a double holds every integer, so they are read as int64_t; a fraction or a null is refused.
    int64_t n[5];
    for (size_t i = 0; i < 5; ++i) {
      boost::system::error_code ec;
      n[i] = (*a)[i].to_number<int64_t>(ec);
      if (ec) return fail("cannot read compression records: expected integers");
    }
    out.push_back({fromNanos(n[0]), n[1], n[2], n[3], n[4]});
  }
  return {};
}

}  // namespace

Result<bool> appendSessionMessage(pg::Connection& c, const std::string& channelID, const std::string& sessionID,
                                  const llm::Message& msg, const std::string& envelopeID) {
  std::string body = llm::encodeMessage(msg);
  // An empty id goes in as NULL, since NULLs do not conflict under an ordinary unique key. Stored
  // as '', the second message without an id would clash with the first and be left out.
  pg::Arg envelope = envelopeID.empty() ? pg::Arg(nullptr) : pg::Arg(std::string_view(envelopeID));
  auto r = c.run(kAppend, {std::string_view(channelID), std::string_view(sessionID),
                           toNanos(std::chrono::system_clock::now()), envelope, std::string_view(body)});
  if (!r) return fail(r.error());
  // The count is 1 when the message row went in and 0 when its envelope id was there already; a
  // header made by the same statement is not counted.
  return r->affected() == 1;
}

Status insertSessionDocument(pg::Connection& c, const SessionFile& doc) {
  // Declared out here because the argument below is only a view of it, which must stay valid
  // through run().
  std::string summary = doc.compressedSummary ? llm::encodeMessage(*doc.compressedSummary) : "";
  const auto& info = doc.compressionInfo;
  auto r = c.run(kInsertHeader,
                 {std::string_view(doc.channelID), std::string_view(doc.sessionID), std::string_view(doc.createdBy),
                  toNanos(doc.createdAt), doc.compressedSummary ? pg::Arg(std::string_view(summary)) : pg::Arg(nullptr),
                  info ? pg::Arg(toNanos(info->compressedAt)) : pg::Arg(nullptr),
                  info ? pg::Arg(info->originalMessageCount) : pg::Arg(nullptr),
                  info ? pg::Arg(info->recentMessagesKept) : pg::Arg(nullptr)});
  if (!r) return fail(r.error());
  // The load sorts messages by id, so these inserts have to follow the document's order for it to
  // be read back the same.
  for (const auto& m : doc.messages) {
    std::string body = llm::encodeMessage(m);
    if (auto st = c.run(kInsertMessage, {std::string_view(doc.channelID), std::string_view(doc.sessionID),
                                         std::string_view(body)});
        !st)
      return fail(st.error());
  }
  // Records are numbered 0, 1, 2 in the document's order, and kAddCompression carries the
  // numbering on by counting rows.
  int64_t position = 0;
  for (const auto& b : doc.compressionBoundaries) {
    if (auto st = c.run(kInsertCompression, {std::string_view(doc.channelID), std::string_view(doc.sessionID),
                                             position++, toNanos(b.compressedAt), b.summaryIndex, b.originalCount,
                                             b.keptRecentCount, b.summaryMessageIndex});
        !st)
      return fail(st.error());
  }
  return {};
}

Result<std::optional<SessionFile>> loadSessionDocument(pg::Connection& c, const std::string& channelID,
                                                       const std::string& sessionID) {
  auto r = c.run(kLoad, {std::string_view(channelID), std::string_view(sessionID)});
  if (!r) return fail(r.error());
  // No header row means no session, which is an empty optional and not an error.
  if (r->empty()) return std::optional<SessionFile>();
  SessionFile f;
  f.channelID = channelID;
  f.sessionID = sessionID;
  f.createdBy = std::string(r->text(0, 0));
  f.createdAt = fromNanos(r->integer(0, 1));
  if (!r->isNull(0, 2)) {
    auto v = parseJson(r->text(0, 2), "compressed_summary");
    if (!v) return fail(v.error());
    auto m = llm::readMessage(*v);
    if (!m) return fail(m.error());
    f.compressedSummary = std::move(*m);
  }
  // compressed_at answers for all three columns, since the statements that set it set the two
  // counts with it.
  if (!r->isNull(0, 3))
    f.compressionInfo = CompressionInfo{fromNanos(r->integer(0, 3)), r->integer(0, 4), r->integer(0, 5)};
  // json_agg over no rows gives NULL, not an empty array, so a session without messages keeps its
  // empty vector.
  if (!r->isNull(0, 6))
    if (auto st = readMessages(r->text(0, 6), f.messages); !st) return fail(st.error());
  if (!r->isNull(0, 7))
    if (auto st = readBoundaries(r->text(0, 7), f.compressionBoundaries); !st) return fail(st.error());
  return std::optional<SessionFile>(std::move(f));
}

// Reads headers only, so a session with no messages is listed too.
Result<std::vector<SessionKey>> listSessionDocuments(pg::Connection& c) {
  auto r = c.run("SELECT channel_id, session_id FROM session_documents ORDER BY channel_id, session_id");
  if (!r) return fail(r.error());
  std::vector<SessionKey> out;
  for (int i = 0; i < r->size(); ++i) out.push_back({std::string(r->text(i, 0)), std::string(r->text(i, 1))});
  return out;
}

}  // namespace halyx::storage
