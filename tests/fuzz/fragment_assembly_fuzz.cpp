// Any set of fragment files of a streamed reply, and the same pieces held in memory by a
// recording thread: joining never crashes; with only well-formed names ("0007.json") the joined
// text is the pieces in index order and the completeness check counts them and sees any gap;
// the pieces held in memory, flushed at any point, come back whole, those flushed being on disk
// and the rest listed as unwritten; removing the pieces leaves no parts directory.
//
// Input: a flush point (one byte), then records of a name byte, a length byte and that many
// content bytes. A name byte below 0x80 is the index of a well-formed name, 0x80 to 0xbf an
// index from 9990 up (names of four and five digits), 0xc0 and up the length of a raw name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logger/log.hpp"
#include "secretary/stream_pieces.hpp"
#include "storage/file_store.hpp"
#include "storage/fs_util.hpp"

// Records are of no interest here.
namespace halyx::logger {
void logValues(std::string_view, std::span<const LogValue>) {}
}  // namespace halyx::logger

namespace {

using namespace halyx;
namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string base;  // a directory of this process under /tmp, emptied at every run

struct Piece {
  std::string name;
  int64_t index = -1;  // -1: a raw name
  std::string text;
};

std::vector<Piece> decode(std::string_view in) {
  std::vector<Piece> pieces;
  while (in.size() >= 2) {
    Piece p;
    auto tag = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    if (tag < 0xc0) {
      p.index = tag < 0x80 ? tag : 9990 + (tag - 0x80);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04lld.json", static_cast<long long>(p.index));
      p.name = buf;
    } else {
      p.name = std::string(in.substr(0, tag - 0xc0));
      in.remove_prefix(p.name.size());
      // Only what can be a file name in the parts directory.
      if (p.name.empty() || p.name == "." || p.name == ".." || p.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        p.name.clear();
    }
    if (in.empty()) break;
    size_t length = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    p.text = std::string(in.substr(0, length));
    in.remove_prefix(p.text.size());
    if (!p.name.empty()) pieces.push_back(std::move(p));
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/halyx-fragments-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  base = dir;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t flushAfter = static_cast<uint8_t>(input[0]);
  std::vector<Piece> pieces = decode(input.substr(1));
  std::error_code ec;
  fs::remove_all(base + "/messages", ec);
  storage::FileStore files(base);

  // The fragment files as a stream leaves them, and what well-formed names should give.
  const std::string dir = *files.partsDirPath("#c", "s");
  check(static_cast<bool>(storage::makeDirs(dir)));
  storage::Fragments expected;
  bool wellFormed = true;
  size_t bytes = 0;
  for (const Piece& p : pieces) {
    check(static_cast<bool>(storage::writeFile(dir + "/" + p.name, p.text)));
    if (p.index >= 0)
      expected[p.index] = p.text;
    else
      wellFormed = false;
    bytes += p.text.size();
  }
  auto listed = files.ListStreamingFragments("#c", "s");
  check(static_cast<bool>(listed));
  storage::FragmentCheck fragmentCheck = storage::checkFragments(*listed, -1);
  std::string joined = storage::joinFragments(*listed);
  check(fragmentCheck.count == static_cast<int64_t>(listed->size()) && joined.size() <= bytes);
  if (wellFormed) {
    check(*listed == expected);
    std::string inOrder;
    for (const auto& [index, text] : expected) inOrder += text;
    check(joined == inOrder);
    bool gapless = !expected.empty() && expected.rbegin()->first + 1 == static_cast<int64_t>(expected.size());
    check(fragmentCheck.complete == gapless);
  }
  check(static_cast<bool>(files.DeleteStreamingFragments("#c", "s")) && !fs::exists(dir));

  // The well-formed pieces held by a recording thread, flushed once part way.
  const std::string heldDir = *files.partsDirPath("#c", "held");
  secretary::StreamPieces held(files);
  held.start(heldDir, "#c", "held");
  storage::Fragments flushed;
  size_t added = 0;
  for (const Piece& p : pieces) {
    if (p.index < 0) continue;
    check(held.add(heldDir, p.index, p.text));
    if (++added == flushAfter) {
      held.flush();
      for (const Piece& q : pieces)
        if (q.index >= 0 && &q <= &p) flushed[q.index] = q.text;
    }
  }
  auto taken = held.take(heldDir);
  check(taken.has_value() && taken->pieces == expected && taken->onDisk == !flushed.empty());
  storage::Fragments onDisk;
  if (taken->onDisk) onDisk = *files.ListStreamingFragments("#c", "held");
  check(onDisk == flushed);
  for (const auto& [index, text] : taken->unwritten) onDisk[index] = text;
  check(onDisk == expected);
  return 0;
}
