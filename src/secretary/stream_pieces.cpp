#include "secretary/stream_pieces.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "foundation/logger/log.hpp"

namespace halyx::secretary {
namespace {

constexpr int64_t kLargestHeldIndex = 999'999'999;
constexpr size_t kPieceOverhead = 64;  // a map node and its string, roughly

bool sameDirectory(const std::string& path, dev_t device, ino_t inode) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

bool saveFragment(storage::FileStore& files, const std::string& dir, const std::string& sessionID, int64_t index,
                  std::string_view text) {
  auto saved = files.saveFragmentIn(dir, index, text);
  if (!saved)
    Log("Secretary: failed to save streaming fragment - session={{sid}}, index={{idx}}, error={{e}}", "sid",
        sessionID, "idx", index, "e", saved.error());
  return static_cast<bool>(saved);
}

void StreamPieces::start(const std::string& partsDir, const std::string& channelID, const std::string& sessionID) {
  replies_[partsDir] = Reply{.channelID = channelID, .sessionID = sessionID};
}

bool StreamPieces::add(const std::string& partsDir, int64_t index, std::string_view text) {
  auto it = replies_.find(partsDir);
  if (it == replies_.end()) return false;
  if (index < 0 || index > kLargestHeldIndex) {
    release(it);
    return false;
  }
  Reply& reply = it->second;
  auto [piece, added] = reply.pieces.try_emplace(index);
  size_t before = added ? 0 : piece->second.size() + kPieceOverhead;
  piece->second.assign(text);
  size_t after = piece->second.size() + kPieceOverhead;
  reply.bytes = reply.bytes - before + after;
  bytes_ = bytes_ - before + after;
  reply.unwritten.insert(index);
  toWrite_.insert(partsDir);
  reply.touched = ++touches_;
  // Over budget, the replies touched longest ago go first (written out, then forgotten): an agent
  // that vanished mid-reply must not keep its pieces here for good. This one goes last.
  while (bytes_ > byteLimit_) {
    auto oldest = std::min_element(replies_.begin(), replies_.end(),
                                   [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
    release(oldest);
  }
  return true;
}

bool StreamPieces::write(const std::string& partsDir, Reply& reply) {
  for (auto index = reply.unwritten.begin(); index != reply.unwritten.end();)
    index = saveFragment(files_, partsDir, reply.sessionID, *index, reply.pieces[*index])
                ? reply.unwritten.erase(index)
                : std::next(index);
  if (!reply.written) {
    struct stat st;
    if (::stat(partsDir.c_str(), &st) == 0) {
      reply.written = true;
      reply.device = st.st_dev;
      reply.inode = st.st_ino;
    }
  }
  return reply.unwritten.empty();
}

void StreamPieces::flush() {
  std::set<std::string> dirs;
  dirs.swap(toWrite_);
  // A piece whose file could not be written stays here, so the reply is still joined whole, and
  // its file is tried again at the next flush.
  for (const auto& dir : dirs)
    if (auto it = replies_.find(dir); it != replies_.end() && !write(dir, it->second)) toWrite_.insert(dir);
}

std::optional<StreamPieces::Taken> StreamPieces::take(const std::string& partsDir) {
  auto it = replies_.find(partsDir);
  if (it == replies_.end()) return std::nullopt;
  Reply& reply = it->second;
  // Nothing written yet: the directory must still be missing; else it must be the one written.
  bool unchanged = reply.written ? sameDirectory(partsDir, reply.device, reply.inode)
                                 : ::access(partsDir.c_str(), F_OK) != 0;
  if (!unchanged) {
    release(it);
    return std::nullopt;
  }
  Taken taken{{}, reply.written, {}};
  for (int64_t index : reply.unwritten) taken.unwritten.emplace(index, reply.pieces[index]);
  taken.pieces = std::move(reply.pieces);
  erase(it);
  return taken;
}

void StreamPieces::release(Replies::iterator it) {
  write(it->first, it->second);
  erase(it);
}

void StreamPieces::erase(Replies::iterator it) {
  bytes_ -= it->second.bytes;
  toWrite_.erase(it->first);
  replies_.erase(it);
}

}  // namespace halyx::secretary
