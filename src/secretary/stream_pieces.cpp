#include "secretary/stream_pieces.hpp"

#include <sys/stat.h>

namespace halyx::secretary {
namespace {

constexpr int64_t kLargestHeldIndex = 999'999'999;
constexpr size_t kPieceOverhead = 64;  // a map node and its string, roughly

std::optional<struct stat> statOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

void StreamPieces::start(const std::string& partsDir) {
  auto st = statOf(partsDir);
  if (!st) return;
  replies_[partsDir] = Reply{st->st_dev, st->st_ino, {}, 0};
}

void StreamPieces::add(const std::string& partsDir, int64_t index, std::string_view text, bool written) {
  auto it = replies_.find(partsDir);
  if (it == replies_.end()) return;
  if (!written || index < 0 || index > kLargestHeldIndex) return drop(it);
  Reply& reply = it->second;
  auto [piece, added] = reply.pieces.try_emplace(index);
  size_t before = added ? 0 : piece->second.size() + kPieceOverhead;
  piece->second.assign(text);
  size_t after = piece->second.size() + kPieceOverhead;
  reply.bytes += after - before;
  bytes_ += after - before;
  if (bytes_ > byteLimit_) drop(it);
}

std::optional<storage::Fragments> StreamPieces::take(const std::string& partsDir) {
  auto it = replies_.find(partsDir);
  if (it == replies_.end()) return std::nullopt;
  auto st = statOf(partsDir);
  std::optional<storage::Fragments> pieces;
  if (st && st->st_dev == it->second.device && st->st_ino == it->second.inode) pieces = std::move(it->second.pieces);
  drop(it);
  return pieces;
}

void StreamPieces::drop(std::unordered_map<std::string, Reply>::iterator it) {
  bytes_ -= it->second.bytes;
  replies_.erase(it);
}

}  // namespace halyx::secretary
