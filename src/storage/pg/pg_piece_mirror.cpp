/*
 * Keeps the pieces of streamed replies as stream_pieces rows and reads them all back as a list.
 * Saving and removing split a pieces directory's name into the session and run columns, and all()
 * joins the two into the directory name again, so the split and the join must stay inverses of
 * each other.
 */
#include "storage/pg/pg_piece_mirror.hpp"

#include "storage/file_store.hpp"

namespace halyx::storage {
namespace {

// The table's key of a pieces directory: the session, and '' for its own reply or the run's
// name for a second one (as import and export name them).
std::pair<std::string, std::string> sessionAndRun(const std::string& dirName) {
  if (auto session = sessionOfRunDir(dirName)) return {*session, dirName};
  // The empty run marks a directory named by the session id itself; all() tests for it to choose
  // which column to return.
  return {dirName, ""};
}

}  // namespace

Status PgPieceMirror::saved(const std::string& channelID, const std::string& dirName, int64_t index,
                            std::string_view text) {
  auto [session, run] = sessionAndRun(dirName);
  // Saving a piece index again replaces its body, so a repeated save leaves one row.
  auto r = pool_->run(
      "INSERT INTO stream_pieces (channel_id, session_id, run, piece, body) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (channel_id, session_id, run, piece) DO UPDATE SET body = excluded.body",
      {std::string_view(channelID), std::string_view(session), std::string_view(run), index, pg::Bytes{text}});
  if (!r) return fail(r.error());
  return {};
}

Status PgPieceMirror::removed(const std::string& channelID, const std::string& dirName) {
  auto [session, run] = sessionAndRun(dirName);
  auto r = pool_->run("DELETE FROM stream_pieces WHERE channel_id = $1 AND session_id = $2 AND run = $3",
                      {std::string_view(channelID), std::string_view(session), std::string_view(run)});
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<MirroredPiece>> PgPieceMirror::all() {
  // There is no ORDER BY, so pieces come in no set order and each carries its own index.
  auto r = pool_->run("SELECT channel_id, session_id, run, piece, body FROM stream_pieces");
  if (!r) return fail(r.error());
  std::vector<MirroredPiece> out;
  for (int i = 0; i < r->size(); ++i) {
    auto body = r->bytes(i, 4);
    if (!body) return fail(body.error());
    std::string run(r->text(i, 2));
    out.push_back({std::string(r->text(i, 0)), run.empty() ? std::string(r->text(i, 1)) : run, r->integer(i, 3),
                   std::move(*body)});
  }
  return out;
}

}  // namespace halyx::storage
