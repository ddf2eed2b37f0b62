// importDataDir: a data/ directory into PostgreSQL.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/fd_io.hpp"
#include "storage/file_store.hpp"
#include "storage/pg/pg_index_import.hpp"
#include "storage/pg/pg_session_rows.hpp"
#include "storage/pg/pg_transfer.hpp"

namespace halyx::storage {
namespace fs = std::filesystem;
namespace {

// The entries of a directory, sorted by name (nothing when it does not exist); a directory that
// cannot be read is an error, never an import that quietly leaves its files out.
Result<std::vector<fs::directory_entry>> entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  // A failed increment sets `ec` and so ends the loop, which is why the check comes after it: a
  // half-read list is not returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  if (ec) return fail(Error("cannot read " + dir.string() + ": " + ec.message(), ec));
  // Directory iteration has no specified order; sorting makes the load order, and the file a
  // failing import stops at, the same from run to run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

Status importSessionFile(pg::Connection& c, const fs::path& path, const std::string& channelID,
                         TransferCounts& counts) {
  auto text = fdio::readWholeFile(path.string());
  if (!text) return fail(text.error());
  auto doc = decodeSessionFile(*text);
  if (!doc) return fail(Error::wrap("cannot read " + path.string(), doc.error()));
  // The file messages/c1/s9.json must hold channel c1 and session s9: the stem gives the session
  // id, and importMessages passes the directory's name as the channel.
  std::string sessionID = path.stem().string();
  // The file's own ids name its rows; a file whose ids are not those of its path would come
  // back under another name.
  if (doc->channelID != channelID || doc->sessionID != sessionID)
    return fail(path.string() + " holds session " + doc->channelID + "/" + doc->sessionID +
                ", not the one its path names");
  if (auto st = insertSessionDocument(c, *doc); !st) return fail(Error::wrap("cannot load " + path.string(), st.error()));
  counts.sessions++;
  counts.messages += static_cast<int64_t>(doc->messages.size());
  return {};
}

// The pieces in one parts directory: the session's own (run "") or a second run's.
Status importPieces(pg::Connection& c, FileStore& files, const fs::path& dir, const std::string& channelID,
                    TransferCounts& counts) {
  std::string name = dir.filename().string();
  if (name.starts_with(kRemovedPrefix)) return {};  // left behind by a crash during a removal
  // sessionOfRunDir answers with the session when the directory belongs to a second run. The row
  // then keeps the whole directory name in `run`, from which exportPieces rebuilds the path;
  // otherwise the name itself is the session id and `run` stays empty.
  auto runSession = sessionOfRunDir(name);
  std::string sessionID = runSession ? *runSession : name;
  std::string run = runSession ? name : "";
  auto pieces = files.listFragmentsIn(dir.string());
  if (!pieces) return fail(pieces.error());
  for (const auto& [index, text] : *pieces) {
    auto r = c.run("INSERT INTO stream_pieces (channel_id, session_id, run, piece, body) VALUES ($1, $2, $3, $4, $5)",
                   {std::string_view(channelID), std::string_view(sessionID), std::string_view(run), index,
                    pg::Bytes{text}});
    if (!r) return fail(r.error());
    counts.pieces++;
  }
  return {};
}

// Each directory under messages/ is a channel with that id. In it, .json files are sessions and
// the directories inside parts/ hold pieces; anything else is passed over without an error.
Status importMessages(pg::Connection& c, const fs::path& base, TransferCounts& counts) {
  FileStore files(base.string());
  auto channels = entries(base / "messages");
  if (!channels) return fail(channels.error());
  for (const auto& channel : *channels) {
    if (!channel.is_directory()) continue;
    std::string channelID = channel.path().filename().string();
    auto inChannel = entries(channel.path());
    if (!inChannel) return fail(inChannel.error());
    // Entries come in name order, so pieces can be loaded before the session they belong to: parts
    // sorts ahead of s9.json.
    for (const auto& e : *inChannel) {
      if (e.is_directory() && e.path().filename() == "parts") {
        auto runs = entries(e.path());
        if (!runs) return fail(runs.error());
        for (const auto& run : *runs)
          if (run.is_directory())
            if (auto st = importPieces(c, files, run.path(), channelID, counts); !st) return st;
      } else if (e.is_regular_file() && e.path().extension() == ".json") {
        if (auto st = importSessionFile(c, e.path(), channelID, counts); !st) return st;
      }
    }
  }
  return {};
}

Status importUploads(pg::Connection& c, const fs::path& base, TransferCounts& counts) {
  auto uploads = entries(base / "uploads");
  if (!uploads) return fail(uploads.error());
  for (const auto& e : *uploads) {
    // Subdirectories are not descended into: an upload is a plain file, stored under its bare
    // name.
    if (!e.is_regular_file()) continue;
    auto bytes = fdio::readWholeFile(e.path().string());
    if (!bytes) return fail(bytes.error());
    struct stat st{};
    if (::stat(e.path().c_str(), &st) != 0) return fail(Error::fromErrno("stat", e.path().string(), errno));
    // Seconds are widened to 64 bits before the multiplication. 1'700'000'000 s and 500'000'000 ns
    // make 1'700'000'000'500'000'000, which exportUploads splits back into the same two numbers.
    int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    std::string name = e.path().filename().string();
    auto r = c.run("INSERT INTO uploads (name, body, modified_at) VALUES ($1, $2, $3)",
                   {std::string_view(name), pg::Bytes{*bytes}, modified});
    if (!r) return fail(Error::wrap("cannot load upload " + name, r.error()));
    counts.uploads++;
  }
  return {};
}

// Adds the rows of both tables, so either one alone is enough to refuse: 0 documents and 3
// sessions give 3.
Status refuseFilled(pg::Connection& c) {
  auto r = c.run("SELECT (SELECT count(*) FROM session_documents) + (SELECT count(*) FROM sessions)");
  if (!r) return fail(r.error());
  if (r->integer(0, 0) > 0) return fail("the database already holds sessions: import into an empty database");
  return {};
}

}  // namespace

Result<TransferCounts> importDataDir(pg::Pool& pool, const std::string& dir) {
  fs::path base(dir);
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return fail("no data directory at " + dir);
  std::shared_ptr<sql::Database> index;
  // A directory without halyx.db is accepted: `index` stays null and the index rows are skipped.
  if (fs::exists(base / "halyx.db", ec)) {
    auto db = sql::Database::open((base / "halyx.db").string(), {.maxOpen = 1, .maxIdle = 1});
    if (!db) return fail(Error::wrap("cannot open " + (base / "halyx.db").string(), db.error()));
    index = *db;
  }
  TransferCounts counts;
  // One transaction covers the whole directory: a failure in a later step also undoes the rows of
  // the earlier ones, so the import can be run again on the same database.
  Status st = pool.transaction([&](pg::Connection& c) -> Status {
    // Has to come first, because the steps below add sessions themselves.
    if (auto s = refuseFilled(c); !s) return s;
    if (auto s = importMessages(c, base, counts); !s) return s;
    if (auto s = importUploads(c, base, counts); !s) return s;
    if (index) {
      auto rows = importIndexRows(*index, c);
      if (!rows) return fail(rows.error());
      counts.indexRows = *rows;
    }
    return {};
  });
  if (index) index->close();
  if (!st) return fail(st.error());
  return counts;
}

}  // namespace halyx::storage
