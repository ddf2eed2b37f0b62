// The disk failing at random under data/ (opens, writes, short writes, fsyncs and renames of the
// session files, fragments and database) while agents chat and stream in recorded sessions: the
// server never falls over, says what failed, delivers every message, stops cleanly, and leaves
// no file that does not read.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "storage/session_file.hpp"
#include "support/database_check.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class IoFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("channels/default.yaml", "secretary: {enabled: true, compression_threshold: 1000000}\n");
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nname: \"\"\nums: http://127.0.0.1:" +
                                std::to_string(freePort()) + "\napi_keys: [key-a, key-b, key-c]\nchannel_config_dir: channels\n");
  }
  // The server with file operations under data/ failing at `rate` from 1.5 s after its start.
  std::unique_ptr<Process> faultyServer(double rate) {
    return std::make_unique<Process>(
        "/usr/bin/env",
        std::vector<std::string>{"LD_PRELOAD=" + std::string(HALYX_IO_FAULTS_LIBRARY),
                                 // The library comes before the sanitizer's runtime, which then
                                 // must not insist on being first.
                                 "ASAN_OPTIONS=verify_asan_link_order=0", "HALYX_FAULTS_UNDER=data/",
                                 "HALYX_FAULTS_RATE=" + std::to_string(rate), "HALYX_FAULTS_AFTER_MS=1500",
                                 "HALYX_FAULTS_LOG=" + (dir.path() / "faults.log").string(), HALYX_BINARY, "-c", "halyx.yaml"},
        dir.path());
  }

  TempDir dir;
  int port = freePort();
};

TEST_F(IoFaultsTest, RandomFileFailuresNeverCrashLoseADeliveryOrLeaveAnUnreadableFile) {
  auto hub = faultyServer(0.05);
  ASSERT_TRUE(waitForPort(port)) << hub->err();
  auto a = joinedClient(port, "/ws?api_key=key-a", "lobby");
  auto c = joinedClient(port, "/ws?api_key=key-c", "lobby");
  auto b = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(a && b && c);
  std::this_thread::sleep_for(1500ms);

  // 20 sessions: plain messages, and replies streamed in five pieces and finished. Two agents
  // share the sending, each well within its rate limit.
  size_t sent = 0, delivered = 0;
  auto say = [&](const std::string& sid, const std::string& data, const std::string& marker) {
    (sid.back() % 2 ? a : c)->send(R"({"channel":"lobby","session_id":")" + sid + R"(","payload":{"type":"chat","data":)" + data + "}}");
    ++sent;
    delivered += b->receiveContaining(marker).has_value();
  };
  for (int round = 0; round < 15; ++round)
    for (int s = 0; s < 20; ++s) {
      std::string sid = "s" + std::to_string(s), tag = "r" + std::to_string(round) + sid;
      say(sid, R"({"content":"plain )" + tag + R"("})", "plain " + tag);
      std::string reply = "q" + tag;
      for (int i = 0; i < 5; ++i)
        say(reply, R"({"content":")" + tag + "-" + std::to_string(i) + R"(;","status":"reply","index":)" + std::to_string(i) + "}",
            tag + "-" + std::to_string(i) + ";");
      say(reply, R"({"content":"","status":"finished"})", reply);
    }
  EXPECT_EQ(delivered, sent);

  // A clean stop, not a crash.
  hub->signal(SIGTERM);
  auto status = hub->wait(30s);
  ASSERT_TRUE(status) << "the server did not stop";
  EXPECT_EQ(*status, 0) << hub->err();

  // What was injected, and that the server said so.
  std::map<std::string, size_t> faults;
  std::istringstream lines(dir.read("faults.log"));
  for (std::string line; std::getline(lines, line);) ++faults[line.substr(0, line.find(' ', line.find(' ') + 1))];
  std::string log = dir.read("logs/log");
  EXPECT_NE(log.find("Input/output error"), std::string::npos);
  for (const char* kind : {"open EIO", "write EIO", "fsync EIO", "rename EIO"}) EXPECT_GT(faults[kind], 0u) << kind;

  // Every session file reads; each stored reply is whole.
  size_t files = 0, replies = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "data/messages")) {
    if (!e.is_regular_file() || e.path().extension() != ".json" || e.path().parent_path().parent_path().filename() == "parts")
      continue;
    ++files;
    auto doc = storage::decodeSessionFile(readFile(e.path()));
    ASSERT_TRUE(doc) << e.path() << ": " << doc.error().message();
    std::string sid = e.path().stem().string();
    if (!sid.starts_with("q")) continue;
    for (const auto& m : doc->messages) {
      std::string tag = sid.substr(1), whole;
      for (int i = 0; i < 5; ++i) whole += tag + "-" + std::to_string(i) + ";";
      EXPECT_EQ(m.textContent(), whole) << sid;
      ++replies;
    }
  }
  EXPECT_EQ(integrityOf(dir.path() / "data/halyx.db"), "ok");

  std::cout << "faults injected:";
  for (const auto& [kind, n] : faults) std::cout << " " << kind << " " << n << ";";
  std::cout << "\nmessages sent " << sent << ", delivered " << delivered << "; session files " << files
            << ", all readable; whole replies stored " << replies << " of 300\n";

  // The server starts again on what is left and records.
  Process again(HALYX_BINARY, {"-c", "halyx.yaml"}, dir.path());
  ASSERT_TRUE(waitForPort(port)) << again.err();
  auto x = joinedClient(port, "/ws?api_key=key-a", "lobby");
  auto y = joinedClient(port, "/ws?api_key=key-b", "lobby");
  ASSERT_TRUE(x && y);
  x->send(R"({"channel":"lobby","session_id":"s0","payload":{"type":"chat","data":{"content":"after the faults"}}})");
  EXPECT_TRUE(y->receiveContaining("after the faults"));
  EXPECT_TRUE(waitUntil([&] { return readFile(dir.path() / "data/messages/#lobby/s0.json").find("after the faults") != std::string::npos; }));
}

}  // namespace
}  // namespace halyx::testing
