// The fragment files of streamed replies: <base>/messages/<channel>/parts/<session>/NNNN.json,
// each holding one piece's raw text.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/format.hpp"
#include "core/safe_name.hpp"
#include "foundation/logger/log.hpp"
#include "storage/file_store.hpp"
#include "platform/fd_io.hpp"
#include "storage/fs_util.hpp"

namespace halyx::storage {
namespace {

// "0007.json" style: the index, zero-padded to four digits.
std::string fragmentName(int64_t index) {
  // Four digits is a minimum, not a limit: 7 gives "0007.json" and 12345 gives "12345.json". The
  // longest int64_t takes 20 characters, so 32 bytes hold it with the suffix.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld.json", static_cast<long long>(index));
  return buf;
}

// Reads an optionally signed decimal index of any length followed by ".json"; whatever follows
// ".json" is ignored.
bool parseFragmentName(std::string_view name, int64_t* index) {
  size_t i = 0;
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    // Stops before the next step could overflow, whatever the digit. The few largest int64_t
    // values are refused too; leading zeros never trip it.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (name[i++] - '0');
  }
  // At least one digit is required, so "+.json" is refused, while "0012.json.tmp" is read as index
  // 12.
  if (i == start || name.substr(i, 5) != ".json") return false;
  *index = negative ? -v : v;
  return true;
}

// The longest directory name file systems take.
constexpr size_t kLongestDirName = 255;

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status FileStore::SaveStreamingFragment(const std::string& channelID, const std::string& sessionID, int64_t index,
                                        std::string_view text, int64_t) {
  auto dir = partsDirPath(channelID, sessionID);
  if (!dir) return fail(dir.error());
  return saveFragmentIn(*dir, index, text);
}

Status FileStore::saveFragmentIn(const std::string& dir, int64_t index, std::string_view text) {
  // The file is written before the copy is made and stays when the copy fails. Its name depends
  // only on the index, so a retry overwrites it.
  if (auto st = writeFragment(dir, index, text); !st) return st;
  if (!mirror_) return {};
  // A piece not copied counts as not saved: it is tried again, file and copy, as a failed write is.
  auto key = piecesKey(dir);
  if (!key) return fail("failed to copy fragment: not a parts directory: " + dir);
  if (auto st = mirror_->saved(key->first, key->second, index, text); !st)
    return fail(errorf("failed to copy fragment: %w", st.error()));
  return {};
}

std::optional<std::pair<std::string, std::string>> FileStore::piecesKey(const std::string& dir) const {
  // Takes the path apart from its end: <messagesDir_>/c1/parts/s1 gives ("c1", "s1"). The last
  // step compares text, so `dir` must be spelled as partsDirPath and runDirPath build it; a
  // trailing slash would already give nullopt.
  std::filesystem::path p(dir);
  std::filesystem::path parts = p.parent_path();
  if (parts.filename() != "parts") return std::nullopt;
  std::filesystem::path channel = parts.parent_path();
  if (channel.parent_path().string() != messagesDir_) return std::nullopt;
  return std::make_pair(channel.filename().string(), p.filename().string());
}

size_t FileStore::restoreMirroredPieces(const std::function<bool(const std::string&, const std::string&)>& wanted) {
  if (!mirror_) return 0;
  auto pieces = mirror_->all();
  if (!pieces) {
    Log("FileStore: failed to read the pieces other nodes kept: {{err}}", "err", pieces.error());
    return 0;
  }
  size_t written = 0;
  for (const auto& piece : *pieces) {
    // Pieces of a second concurrent reply are kept under a run name, so `wanted` is asked about
    // the session inside that name. The files still go into the run's own directory.
    auto session = sessionOfRunDir(piece.dirName);
    if (!wanted(piece.channelID, session ? *session : piece.dirName)) continue;
    // Names from the database are checked as any other: they must stay below messages/.
    auto sessionDir = partsDirPath(piece.channelID, session ? *session : piece.dirName);
    // partsDirPath checks the channel and the session id only. The directory name is what gets
    // joined to the path below, so it is checked separately.
    if (!sessionDir || piece.dirName.empty() || !isSafePathComponent(piece.dirName)) continue;
    std::string path = std::filesystem::path(*sessionDir).parent_path().string() + "/" + piece.dirName;
    std::error_code ec;
    // A piece this node already has wins over the mirrored one.
    if (std::filesystem::exists(path + "/" + fragmentName(piece.index), ec)) continue;
    // Calls writeFragment rather than saveFragmentIn, so a restored piece is not sent back to the
    // mirror. A failed write leaves the count unchanged and the loop goes on.
    if (writeFragment(path, piece.index, piece.text)) ++written;
  }
  if (written > 0) Log("FileStore: restored {{n}} pieces of unfinished replies kept by other nodes", "n", written);
  return written;
}

Status FileStore::writeFragment(const std::string& dir, int64_t index, std::string_view text) {
  std::string path = dir + "/" + fragmentName(index);
  // Needed for each piece, not just the first: deleteFragmentsIn takes the whole directory away,
  // and a later reply of the session starts without one.
  if (auto st = makeDirs(dir); !st) return fail(errorf("failed to create parts directory: %w", st.error()));
  if (auto st = writeFile(path, text); !st) return fail(errorf("failed to write fragment file: %w", st.error()));
  Log("FileStore: saved streaming fragment {{path}}, length={{len}}", "path", path, "len", text.size());
  return {};
}

Result<Fragments> FileStore::ListStreamingFragments(const std::string& channelID, const std::string& sessionID) {
  auto dir = partsDirPath(channelID, sessionID);
  if (!dir) return fail(dir.error());
  return listFragmentsIn(*dir);
}

Result<Fragments> FileStore::listFragmentsIn(const std::string& dir) {
  // A missing directory is an error, whereas one without fragment files gives an empty map.
  // CheckAllFragmentsReceived and AssembleFragments pass that error on.
  if (!isDirectory(dir)) return fail("parts directory not found: " + dir);
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code typeError;
    if (!entry.is_directory(typeError)) names.push_back(entry.path().filename().string());
  }
  if (ec) return fail(errorf("failed to read parts directory: %w", Error(ec.message(), ec)));
  // Directory order is unspecified. Sorting settles which file wins when two names give the same
  // index: "7.json" comes after "0007.json", so its text is kept.
  std::sort(names.begin(), names.end());
  Fragments fragments;
  for (const auto& name : names) {
    int64_t index = 0;
    if (!parseFragmentName(name, &index)) continue;
    std::string path = dir + "/" + name;
    auto text = fdio::readWholeFile(path);
    if (!text) {
      Log("FileStore: failed to read fragment file {{path}}: {{err}}", "path", path, "err", text.error());
      // An unreadable piece is left out instead of failing the listing, so checkFragments sees a
      // lower count or a gap.
      continue;
    }
    fragments[index] = std::move(*text);
  }
  return fragments;
}

FragmentCheck checkFragments(const Fragments& fragments, int64_t expected) {
  FragmentCheck check{false, static_cast<int64_t>(fragments.size())};
  if (fragments.empty()) return check;
  if (expected > 0) {
    // Only the number of pieces counts here, not their indexes.
    check.complete = check.count == expected;
    return check;
  }
  // The map is ordered, so its last key is the highest index. Pieces 0, 1 and 3 give max 3 and
  // fail at 2. Pieces 0 and 1 pass, since without an expected count a missing tail cannot be
  // noticed.
  int64_t max = std::max<int64_t>(-1, fragments.rbegin()->first);
  check.complete = true;
  for (int64_t i = 0; i <= max && check.complete; ++i) check.complete = fragments.contains(i);
  return check;
}

std::string joinFragments(const Fragments& fragments) {
  std::string text;
  for (const auto& [index, piece] : fragments)
    if (index >= 0) text += piece;  // ascending order; gaps are skipped
  return text;
}

Result<FragmentCheck> FileStore::CheckAllFragmentsReceived(const std::string& channelID, const std::string& sessionID,
                                                           int64_t expected) {
  auto fragments = ListStreamingFragments(channelID, sessionID);
  if (!fragments) return fail(fragments.error());
  return checkFragments(*fragments, expected);
}

Result<std::string> FileStore::AssembleFragments(const std::string& channelID, const std::string& sessionID) {
  auto fragments = ListStreamingFragments(channelID, sessionID);
  if (!fragments) return fail(fragments.error());
  // Tells a directory with no readable pieces from a reply whose text is empty. Gaps are not
  // checked here; that is left to CheckAllFragmentsReceived.
  if (fragments->empty()) return fail("no fragments found");
  return joinFragments(*fragments);
}

Status FileStore::DeleteStreamingFragments(const std::string& channelID, const std::string& sessionID) {
  auto dir = partsDirPath(channelID, sessionID);
  if (!dir) return fail(dir.error());
  return deleteFragmentsIn(*dir, sessionID);
}

Status FileStore::deleteFragmentsIn(const std::string& dir, const std::string& sessionID) {
  // Nothing to remove counts as success, so deleting twice is no error.
  if (!isDirectory(dir)) return {};
  // The directory is first renamed away in one step, then removed: a crash in the middle of the
  // removal must not leave some pieces of a reply already joined, to be joined again with the
  // next one. The name it is removed under is longer than any session id, so never one's parts.
  std::string name = std::string(kRemovedPrefix) + std::filesystem::path(dir).filename().string();
  // Padding makes a short name one byte longer than the limit for ids; the next line cuts a long
  // one to what rename accepts.
  if (name.size() <= kMaxNameBytes) name.resize(kMaxNameBytes + 1, '~');
  if (name.size() > kLongestDirName) name.resize(kLongestDirName);
  std::string removing = std::filesystem::path(dir).parent_path().string() + "/" + name;
  std::error_code ec;
  // Must come before the rename, which fails when the target is a directory that is not empty.
  std::filesystem::remove_all(removing, ec);  // left by a crash during an earlier removal
  if (::rename(dir.c_str(), removing.c_str()) != 0)
    return fail(errorf("failed to remove parts directory: %w", Error::fromErrno("rename", dir, errno)));
  std::filesystem::remove_all(removing, ec);
  // By now the pieces are already out of the reply's directory, so even after this error they are
  // not listed again. The next removal of the same directory clears the rest.
  if (ec) return fail(errorf("failed to remove parts directory: %w", Error(ec.message(), ec)));
  Log("FileStore: deleted streaming fragments for session {{sid}}", "sid", sessionID);
  // The local files are gone at this point, so a mirror failure is logged and does not change the
  // result.
  if (mirror_)
    if (auto key = piecesKey(dir))
      if (auto st = mirror_->removed(key->first, key->second); !st)
        Log("FileStore: failed to forget the copies of the fragments of session {{sid}}: {{err}}", "sid", sessionID,
            "err", st.error());
  return {};
}

Result<std::string> FileStore::runDirPath(std::string_view channelID, std::string_view sessionID,
                                          std::string_view senderID) const {
  // Checks the channel and session id; its parent is the channel's parts directory, where run
  // directories lie beside those of sessions.
  auto sessionDir = partsDirPath(channelID, sessionID);
  if (!sessionDir) return fail(sessionDir.error());
  std::string name = runDirName(sessionID, senderID);
  if (name.empty()) return fail(sprintf("invalid sender id %q for a reply's pieces", std::string(senderID)));
  return std::filesystem::path(*sessionDir).parent_path().string() + "/" + name;
}

namespace {
constexpr std::string_view kRunPrefix = ".run";
}  // namespace

std::string runDirName(std::string_view sessionID, std::string_view senderID) {
  // sessionOfRunDir takes the sender to end at the first dot, so a dot inside it would shift part
  // of the sender into the session id.
  if (senderID.empty() || !isSafePathComponent(senderID) || senderID.find('.') != std::string_view::npos) return {};
  std::string tail = "." + std::string(senderID) + "." + std::string(sessionID);
  std::string name(kRunPrefix);
  // Fills up to one byte over the limit. Were kMaxNameBytes 20, sender "bob" and session "s1"
  // would give a 7-byte tail, 4 bytes of prefix and 10 of padding: 21 in all.
  if (name.size() + tail.size() <= kMaxNameBytes) name.append(kMaxNameBytes + 1 - name.size() - tail.size(), '~');
  name += tail;
  // A name that is too long is refused, not cut, because cutting would lose the end of the session
  // id.
  return name.size() <= kLongestDirName ? name : std::string();
}

std::optional<std::string> sessionOfRunDir(std::string_view name) {
  if (name.size() <= kMaxNameBytes || !name.starts_with(kRunPrefix)) return std::nullopt;
  name.remove_prefix(kRunPrefix.size());
  while (name.starts_with('~')) name.remove_prefix(1);
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  // Splits at the first dot only, so a session id may contain dots itself: "bob.s1.v2" gives
  // "s1.v2". An empty sender is refused.
  size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  std::string_view session = name.substr(dot + 1);
  if (session.empty() || !isSafePathComponent(session)) return std::nullopt;
  return std::string(session);
}

}  // namespace halyx::storage
