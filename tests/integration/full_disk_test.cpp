// data/ on a small tmpfs that fills up while agents chat in recorded sessions: the server says
// why it cannot record, keeps delivering every message, keeps every session file it had written
// readable and whole, and records again once space returns. Needs root to mount the tmpfs; it is
// skipped without.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "storage/session_file.hpp"
#include "support/database_check.hpp"
#include "support/agent_server.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FullDiskTest : public AgentServerTest {
 protected:
  std::string extraConfig() const override { return "channel_config_dir: channels\n"; }
  void SetUp() override {
    fs::create_directories(dir.path() / "data");
    if (::mount("tmpfs", (dir.path() / "data").c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
    dir.write("channels/default.yaml", "secretary: {enabled: true, compression_threshold: 1000000}\n");
    AgentServerTest::SetUp();
  }
  void TearDown() override {
    proc.reset();
    if (mounted) ::umount2((dir.path() / "data").c_str(), MNT_DETACH);
  }
  fs::path sessionFile(const std::string& sid) const { return dir.path() / "data/messages/#lobby" / (sid + ".json"); }
  // Whether the session file reads and holds the text.
  bool recorded(const std::string& sid, const std::string& text) const {
    if (!fs::exists(sessionFile(sid))) return false;
    auto doc = storage::decodeSessionFile(readFile(sessionFile(sid)));
    if (!doc) return false;
    for (const auto& m : doc->messages)
      if (m.textContent() == text) return true;
    return false;
  }
  // Agent a says `count` things in the sessions named, round robin; b must receive each. Returns
  // what was said, by session.
  std::map<std::string, std::vector<std::string>> chat(WsClient& a, WsClient& b, const std::string& phase,
                                                       const std::vector<std::string>& sessions, int count) {
    std::map<std::string, std::vector<std::string>> said;
    for (int i = 0; i < count; ++i) {
      const std::string& sid = sessions[static_cast<size_t>(i) % sessions.size()];
      std::string text = phase + "-" + std::to_string(i) + "-" + std::string(400, 'x');
      a.send(R"({"channel":"lobby","session_id":")" + sid + R"(","payload":{"type":"chat","data":{"content":")" + text + R"("}}})");
      EXPECT_TRUE(b.receiveContaining(phase + "-" + std::to_string(i) + "-")) << "not delivered: " << phase << " " << i;
      said[sid].push_back(text);
    }
    return said;
  }

  bool mounted = false;
};

TEST_F(FullDiskTest, AFullDiskStopsRecordingNotChatAndSpaceReturningBringsItBack) {
  auto a = joinedClient(port, "/ws?api_key=key-a", "lobby");
  auto b = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(a && b);
  const std::vector<std::string> old = {"s0", "s1", "s2", "s3"};
  auto before = chat(*a, *b, "before", old, 40);
  for (const auto& [sid, texts] : before)
    for (const auto& t : texts) ASSERT_TRUE(waitUntil([&] { return recorded(sid, t); })) << sid;
  std::map<std::string, std::string> written;
  for (const auto& sid : old) written[sid] = readFile(sessionFile(sid));

  // Fill what is left of the disk.
  {
    std::ofstream filler(dir.path() / "data/filler", std::ios::binary);
    std::string block(64 << 10, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  auto during = chat(*a, *b, "during", {"s0", "s1", "t0", "t1"}, 40);
  EXPECT_TRUE(logGets(dir, "No space left on device")) << dir.read("logs/log");
  // What was written before is still there, readable and whole.
  for (const auto& sid : old) {
    auto doc = storage::decodeSessionFile(readFile(sessionFile(sid)));
    ASSERT_TRUE(doc) << sid << ": " << doc.error().message();
    for (const auto& t : before[sid]) EXPECT_TRUE(recorded(sid, t)) << sid;
  }
  EXPECT_EQ(readFile(sessionFile("s2")), written["s2"]);

  // Space returns: recording goes on, in old sessions and new ones.
  fs::remove(dir.path() / "data/filler");
  auto after = chat(*a, *b, "after", {"s0", "s2", "u0", "u1"}, 40);
  for (const auto& [sid, texts] : after)
    for (const auto& t : texts) EXPECT_TRUE(waitUntil([&] { return recorded(sid, t); })) << sid << " after space returned";
  for (const auto& sid : old)
    for (const auto& t : before[sid]) EXPECT_TRUE(recorded(sid, t)) << sid << " lost a message written before";

  // No half-written temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "data/messages"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  EXPECT_EQ(integrityOf(dir.path() / "data/halyx.db"), "ok");
  size_t lostWhileFull = 0;
  for (const auto& [sid, texts] : during)
    for (const auto& t : texts) lostWhileFull += !recorded(sid, t);
  std::cout << "messages said while the disk was full: 40, delivered 40, not recorded " << lostWhileFull << "\n";
}

}  // namespace
}  // namespace halyx::testing
