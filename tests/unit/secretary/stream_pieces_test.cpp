/*
 * Drives StreamPieces against a real FileStore in a temporary directory and compares what it still
 * holds in memory with the fragment files on disk. A reply is started under its parts directory,
 * then given pieces by index. Writing is provoked in three ways: by going over the byte budget, by
 * calling flush, and by offering an index that add refuses.
 */
#include "secretary/stream_pieces.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../storage/store_fixture.hpp"

namespace halyx::secretary {
namespace {

class StreamPiecesTest : public storage::StoreTest {
 protected:
  std::string partsDir(const std::string& sid) { return *files->partsDirPath("#c", sid); }
  // A failed listing also counts as 0, so an expected 0 does not tell an empty directory from a
  // listing error.
  size_t onDisk(const std::string& sid) {
    auto listed = files->ListStreamingFragments("#c", sid);
    return listed ? listed->size() : 0;
  }
};

TEST_F(StreamPiecesTest, OverBudgetTheReplyTouchedLongestAgoIsWrittenOutAndLetGo) {
  StreamPieces pieces(*files, 1000);
  pieces.start(partsDir("old"), "#c", "old");
  ASSERT_TRUE(pieces.add(partsDir("old"), 0, std::string(300, 'o')));
  pieces.start(partsDir("new"), "#c", "new");
  ASSERT_TRUE(pieces.add(partsDir("new"), 0, std::string(300, 'n')));
  EXPECT_EQ(onDisk("old"), 0u);  // nothing written before a flush
  ASSERT_TRUE(pieces.add(partsDir("new"), 1, std::string(300, 'n')));  // over 1,000 bytes
  EXPECT_FALSE(pieces.holds(partsDir("old")));
  EXPECT_EQ(onDisk("old"), 1u);
  EXPECT_TRUE(pieces.holds(partsDir("new")));

  pieces.flush();
  EXPECT_EQ(onDisk("new"), 2u);
  // flush does not end the reply: take still hands back both pieces, and reports none as
  // unwritten.
  auto taken = pieces.take(partsDir("new"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->pieces.size(), 2u);
  EXPECT_TRUE(taken->onDisk);
  EXPECT_TRUE(taken->unwritten.empty());
}

TEST_F(StreamPiecesTest, IndicesWhoseFileNamesAreNotOneToOneAreLeftToTheFiles) {
  StreamPieces pieces(*files);
  pieces.start(partsDir("s"), "#c", "s");
  ASSERT_TRUE(pieces.add(partsDir("s"), 0, "a"));
  // A refused index ends the holding of the whole reply. Piece 0 goes to its file first, so the
  // piece the caller writes itself finds the earlier one on disk.
  EXPECT_FALSE(pieces.add(partsDir("s"), -1, "b"));  // the caller writes this one itself
  EXPECT_FALSE(pieces.holds(partsDir("s")));
  EXPECT_EQ(onDisk("s"), 1u);  // the piece held so far, written out
}

TEST_F(StreamPiecesTest, APieceWhoseFileCannotBeWrittenStaysHeldAndIsTriedAgain) {
  StreamPieces pieces(*files);
  pieces.start(partsDir("s"), "#c", "s");
  ASSERT_TRUE(pieces.add(partsDir("s"), 0, "a"));
  ASSERT_TRUE(pieces.add(partsDir("s"), 1, "b"));
  // A directory where piece 1's file belongs: its write fails.
  std::filesystem::create_directories(std::filesystem::path(partsDir("s")) / "0001.json" / "in-the-way");
  pieces.flush();
  EXPECT_TRUE(pieces.holds(partsDir("s")));
  // With the path free again, the next flush has to write piece 1 along with the new piece 2,
  // which gives three files.
  std::filesystem::remove_all(std::filesystem::path(partsDir("s")) / "0001.json");
  ASSERT_TRUE(pieces.add(partsDir("s"), 2, "c"));
  pieces.flush();
  EXPECT_EQ(onDisk("s"), 3u);  // the failed one written this time

  auto taken = pieces.take(partsDir("s"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->pieces, (storage::Fragments{{0, "a"}, {1, "b"}, {2, "c"}}));
  EXPECT_TRUE(taken->unwritten.empty());
}

}  // namespace
}  // namespace halyx::secretary
