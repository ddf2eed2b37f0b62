// exportDataDir: session files, pieces and uploads written back out of PostgreSQL.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "storage/db.hpp"
#include "storage/file_store.hpp"
#include "storage/fs_util.hpp"
#include "storage/pg/pg_index_import.hpp"
#include "storage/pg/pg_session_rows.hpp"
#include "storage/pg/pg_transfer.hpp"

namespace halyx::storage {
namespace fs = std::filesystem;
namespace {

// The keys are listed first and the documents loaded one at a time, so the whole history is not
// held in memory at once.
Status exportSessions(pg::Connection& c, FileStore& files, TransferCounts& counts) {
  auto keys = listSessionDocuments(c);
  if (!keys) return fail(keys.error());
  for (const auto& k : *keys) {
    auto doc = loadSessionDocument(c, k.channelID, k.sessionID);
    if (!doc) return fail(Error::wrap("cannot read session " + k.channelID + "/" + k.sessionID, doc.error()));
    if (!*doc) continue;  // removed meanwhile
    if (auto st = files.SaveSessionFile(k.channelID, k.sessionID, **doc); !st) return st;
    counts.sessions++;
    counts.messages += static_cast<int64_t>((*doc)->messages.size());
  }
  return {};
}

Status exportPieces(pg::Connection& c, FileStore& files, TransferCounts& counts) {
  auto r = c.run("SELECT channel_id, session_id, run, piece, body FROM stream_pieces "
                 "ORDER BY channel_id, session_id, run, piece");
  if (!r) return fail(r.error());
  for (int i = 0; i < r->size(); ++i) {
    std::string channelID(r->text(i, 0)), sessionID(r->text(i, 1)), run(r->text(i, 2));
    // The reverse of the import's naming: an empty run means the session's own pieces, and run
    // "r2" of channel "c1" goes to c1/parts/r2 under the messages directory.
    auto dir = run.empty() ? files.partsDirPath(channelID, sessionID)
                           : Result<std::string>(files.messagesDir() + "/" + channelID + "/parts/" + run);
    if (!dir) return fail(dir.error());
    auto body = r->bytes(i, 4);
    if (!body) return fail(body.error());
    if (auto st = files.saveFragmentIn(*dir, r->integer(i, 3), *body); !st) return st;
    counts.pieces++;
  }
  return {};
}

Status exportUploads(pg::Connection& c, const fs::path& dir, TransferCounts& counts) {
  auto r = c.run("SELECT name, body, modified_at FROM uploads ORDER BY name");
  if (!r) return fail(r.error());
  // Without uploads no directory is made.
  if (r->empty()) return {};
  if (auto st = makeDirs(dir.string()); !st) return st;
  for (int i = 0; i < r->size(); ++i) {
    std::string name(r->text(i, 0));
    // The name is joined to `dir` and must stay a single component: "a/b" or ".." would name a
    // path elsewhere, so it ends the export.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return fail("upload name " + name + " is not a file name");
    auto body = r->bytes(i, 1);
    if (!body) return fail(body.error());
    std::string path = (dir / name).string();
    if (auto st = writeFile(path, *body); !st) return st;
    // The download's Last-Modified comes from the file's time: keep the one it had.
    int64_t ns = r->integer(i, 2);
    // The stored nanoseconds are split the same way for access and modification time:
    // 1'700'000'000'500'000'000 becomes 1'700'000'000 s and 500'000'000 ns. This has to follow the
    // write, which sets the modification time itself.
    struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(Error::fromErrno("utimensat", path, errno));
    counts.uploads++;
  }
  return {};
}

}  // namespace

Result<TransferCounts> exportDataDir(pg::Pool& pool, const std::string& dir) {
  fs::path base(dir);
  std::error_code ec;
  // Checked before InitDB, whose own halyx.db is among the names. A failed export does not remove
  // what it wrote, so a retry needs a new or emptied directory.
  for (const char* part : {"messages", "uploads", "halyx.db"})
    if (fs::exists(base / part, ec)) return fail((base / part).string() + " already exists: export into a new directory");
  FileStore files(dir);
  auto index = InitDB((base / "halyx.db").string());
  if (!index) return fail(index.error());
  TransferCounts counts;
  // One snapshot: what is recorded while the export runs is either wholly in it or not at all.
  Status st = pool.withConnection([&](pg::Connection& c) -> Status {
    if (auto r = c.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r) return fail(r.error());
    Status s = exportSessions(c, files, counts);
    // Each step runs only while `s` holds no error, so the first failure is the one reported.
    if (s) s = exportPieces(c, files, counts);
    if (s) s = exportUploads(c, base / "uploads", counts);
    if (s) {
      auto rows = exportIndexRows(c, **index);
      if (rows) counts.indexRows = *rows;
      else s = fail(rows.error());
    }
    // Ends the snapshot after success and failure alike, since the pool's connection outlives this
    // callback; the transaction only read, so there is nothing to commit. A failed ROLLBACK does
    // not replace the error in `s`.
    if (c.healthy()) (void)c.run("ROLLBACK");
    return s;
  });
  (*index)->close();
  if (!st) return fail(st.error());
  return counts;
}

}  // namespace halyx::storage
