// What a careless or hostile client sends on the wire: upgrade requests the server must refuse
// helpfully or accept, frames sent right behind the upgrade, malformed input after which nothing
// more is routed, and valid JSON that a strict reader would refuse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/sqlite.hpp"
#include "support/http_client.hpp"
#include "support/agent_server.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;

class WireTest : public AgentServerTest {
 protected:
  std::unique_ptr<WsClient> join(const std::string& key) { return joinedClient(port, "/ws?api_key=" + key, "lobby"); }
  static std::string chat(const std::string& data) {
    return R"({"channel":"lobby","session_id":"s","payload":{"type":"chat","data":)" + data + "}}";
  }
  // An upgrade request for agent key-a with the given extra header lines.
  std::string upgradeRequest(const std::vector<std::string>& headers) const {
    std::string req = "GET /ws?api_key=key-a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    return req + "\r\n";
  }
};

// A client frame (masked, as clients must send them) holding the text; a text frame unless told.
std::string clientFrame(const std::string& text, uint8_t first = 0x81) {
  std::string f;
  f += static_cast<char>(first);
  f += static_cast<char>(0x80 | text.size());  // short texts only
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

TEST_F(WireTest, UpgradeRefusalsSayHowToUpgradeAndHeaderTokensAreMatchedWhole) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::vector<std::string> headers;
    std::string status;
    std::vector<std::string> mustHave;
  } cases[] = {
      {{"Connection: notupgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", key},
       "HTTP/1.1 426",
       {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n"}},
      {{"Connection: Upgrade", "Upgrade: websockets", "Sec-WebSocket-Version: 13", key},
       "HTTP/1.1 426",
       {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n"}},
      {{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 8", key},
       "HTTP/1.1 400",
       {"Sec-WebSocket-Version: 13\r\n"}},
      {{"Connection: keep-alive, Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", key},
       "HTTP/1.1 101",
       {"connected"}},
      {{"Connection: Upgrade,keep-alive", "Upgrade: WebSocket", "Sec-WebSocket-Version: 13", key},
       "HTTP/1.1 101",
       {"connected"}},
  };
  for (const auto& c : cases) {
    std::string res = rawExchange(port, upgradeRequest(c.headers), 1s);
    SCOPED_TRACE(c.headers[0] + " / " + c.headers[1] + " / " + c.headers[2]);
    EXPECT_TRUE(res.starts_with(c.status)) << res;
    for (const auto& text : c.mustHave) EXPECT_NE(res.find(text), std::string::npos) << res;
  }
}

TEST_F(WireTest, AFrameSentRightBehindTheUpgradeIsKept) {
  std::string bytes = upgradeRequest({"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}) +
                      clientFrame(R"({"type":"join","channel":"early"})");
  std::string res = rawExchange(port, bytes, 1s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 101")) << res;
  EXPECT_NE(res.find(R"("channel":"#early")"), std::string::npos) << res;
}

TEST_F(WireTest, NothingIsRoutedAfterAMalformedMessage) {
  auto a = join("key-a"), b = join("key-b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->receiveContaining("user_joined"));
  a->sendTogether({"{not json", chat(R"({"content":"after the bad one"})")});
  auto closed = a->closedWith();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1003);
  EXPECT_FALSE(b->receiveContaining("after the bad one", 500ms));
}

TEST_F(WireTest, ValidJsonIsReadAndNumbersNoDoubleHoldsAreMalformed) {
  auto a = join("key-a"), b = join("key-b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->receiveContaining("user_joined"));
  // A string cut inside an emoji arrives with U+FFFD in place of the half.
  a->send(chat(R"({"content":"cut \ud83d"})"));
  auto cut = b->receiveContaining("cut ");
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->find("cut \xEF\xBF\xBD\""), std::string::npos) << *cut;
  // Nesting as deep as a message can hold is delivered whole, and the server lives on.
  std::string deep = std::string(16000, '[') + std::string(16000, ']');
  a->send(chat(deep));
  auto nested = b->receiveContaining("[[[[");
  ASSERT_TRUE(nested) << proc->err();
  EXPECT_NE(nested->find(deep), std::string::npos);
  a->send(chat(R"({"content":"still fine"})"));
  EXPECT_TRUE(b->receiveContaining("still fine"));

  a->send(chat(R"({"n":1e400})"));
  auto closed = a->closedWith();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1003);
  EXPECT_FALSE(b->receiveContaining(R"("n":)", 300ms));
}

// Replies to a burst are held back until the reader goes back to its socket, but never while it
// waits on anything else: here the database, locked by another writer.
TEST_F(WireTest, AReaderWaitingOnTheDatabaseHoldsBackNoOneElsesReplies) {
  auto a = join("key-a"), b = join("key-b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->receiveContaining("user_joined"));
  auto db = sql::Database::open((dir.path() / "data/halyx.db").string());
  ASSERT_TRUE(db);
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    (void)(*db)->transaction([&](sql::Connection&) {
      locked = true;
      while (!release) std::this_thread::sleep_for(5ms);
      return Status{};
    });
  });
  while (!locked) std::this_thread::sleep_for(5ms);
  // The second message opens a session: its handling waits for the database.
  a->sendTogether({chat(R"({"content":"first"})"),
                   R"({"channel":"lobby","payload":{"type":"chat","data":{"content":"second"}}})"});
  auto first = b->receiveContaining("first", 3s);
  bool gotFirstWhileLocked = first.has_value();
  release = true;
  holder.join();
  EXPECT_TRUE(gotFirstWhileLocked);
  EXPECT_TRUE(b->receiveContaining("second", 10s));
}

// The server on one I/O thread, where a reader waiting on the database would stop everyone.
class OneThreadWireTest : public WireTest {
 protected:
  bool oneCpu() const override { return true; }
};

// A message whose session must be created waits on the database, locked here by another writer,
// away from the I/O thread: other connections' messages go on meanwhile, and the waiting
// connection's own messages still arrive in the order it sent them, acknowledged as before.
TEST_F(OneThreadWireTest, AMessageWaitingOnTheDatabaseStopsNoOtherConnectionNorOvertakesItsSendersNext) {
  auto a = join("key-a"), b = join("key-b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->receiveContaining("user_joined"));
  // Session "s" is known from here on: messages in it need the database no more.
  b->send(chat(R"({"content":"known"})"));
  ASSERT_TRUE(a->receiveContaining("known"));
  auto db = sql::Database::open((dir.path() / "data/halyx.db").string());
  ASSERT_TRUE(db);
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    (void)(*db)->transaction([&](sql::Connection&) {
      locked = true;
      while (!release) std::this_thread::sleep_for(5ms);
      return Status{};
    });
  });
  while (!locked) std::this_thread::sleep_for(5ms);
  a->sendTogether({R"({"channel":"lobby","payload":{"type":"chat","data":{"content":"opening"}}})",
                   chat(R"({"content":"next"})")});
  b->send(chat(R"({"content":"meanwhile"})"));
  bool othersWentOn = a->receiveContaining("meanwhile", 3s).has_value();
  release = true;
  holder.join();
  EXPECT_TRUE(othersWentOn);
  auto ack = a->receiveContaining(R"("type":"message_ack")", 10s);
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find(R"("session_id":")"), std::string::npos) << *ack;
  EXPECT_NE(ack->find(R"("session_title":"opening")"), std::string::npos) << *ack;
  // What b skips while it waits for "opening" is gone: "next" must come after it.
  EXPECT_TRUE(b->receiveContaining("opening", 10s));
  EXPECT_TRUE(b->receiveContaining("next", 10s));
}

// A raw client that reads the server's frames as they are on the wire.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(connectTo(port)), connected_(fd_ >= 0) {}
  ~RawClient() { ::close(fd_); }
  bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // Reads until the peer closes or nothing comes for `quiet`.
  std::string readAll(std::chrono::milliseconds quiet) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The opcodes of the server's frames in the bytes (after the HTTP response).
std::vector<int> frameOpcodes(std::string_view wire) {
  std::vector<int> ops;
  size_t at = wire.find("\r\n\r\n");
  if (at == std::string_view::npos) return ops;
  at += 4;
  while (at + 2 <= wire.size()) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(wire[i]); };
    uint64_t len = byte(at + 1) & 0x7f;
    size_t header = 2;
    if (len == 126) {
      if (at + 4 > wire.size()) break;
      len = (uint64_t{byte(at + 2)} << 8) | byte(at + 3);
      header = 4;
    } else if (len == 127) {
      if (at + 10 > wire.size()) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | byte(at + 2 + static_cast<size_t>(i));
      header = 10;
    }
    if (at + header + len > wire.size()) break;
    ops.push_back(byte(at) & 0x0f);
    at += header + len;
  }
  return ops;
}

TEST_F(WireTest, NoDataFrameFollowsTheCloseFrame) {
  for (int round = 0; round < 5; ++round) {
    auto flooder = join("key-a");
    ASSERT_TRUE(flooder);
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(upgradeRequest({"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}) +
                         clientFrame(R"({"type":"join","channel":"lobby"})")));
    ASSERT_TRUE(flooder->receiveContaining("user_joined"));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      for (int i = 0; i < 400 && !stop; ++i) flooder->send(chat(R"({"content":")" + std::string(2000, 'x') + R"("})"));
    });
    std::this_thread::sleep_for(20ms);
    // A close frame (masked, code 1000) while the server is still sending.
    std::string close{"\x88\x82\x00\x00\x00\x00\x03\xe8", 8};
    ASSERT_TRUE(raw.send(close));
    std::string wire = raw.readAll(2s);
    stop = true;
    flood.join();
    auto ops = frameOpcodes(wire);
    auto closeAt = std::find(ops.begin(), ops.end(), 0x8);
    ASSERT_NE(closeAt, ops.end()) << "round " << round;
    EXPECT_EQ(closeAt + 1, ops.end()) << "round " << round << ": frames after the close frame";
    flooder->close();
  }
}

// A client that has said nothing for a while is waited for without the WebSocket's read; the
// pongs it sends are taken there. Whatever comes with them, before or after, in one piece or cut
// anywhere, still reads as it would: pongs are no message, a ping is answered, messages count.
TEST_F(WireTest, PongsAndPingsOfAQuietClientLeaveItsMessagesAsTheyWere) {
  const std::string pong = clientFrame("1", 0x8A), ping = clientFrame("are you there", 0x89);
  const std::string message = clientFrame(R"({"type":"join","channel":"lobby"})");
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // sent one after another, a moment apart
    size_t joins;                     // answers to the message expected
    bool pongBack;                    // the server answers a ping
  } cases[] = {
      {"a pong, then the message", {pong, message}, 1, false},
      {"a pong and the message together", {pong + message}, 1, false},
      {"two pongs and the message together", {pong + pong + message}, 1, false},
      {"a pong cut in its header", {pong.substr(0, 1), pong.substr(1) + message}, 1, false},
      {"a pong cut in its payload", {pong.substr(0, 6), pong.substr(6), message}, 1, false},
      {"the message, then a pong", {message, pong}, 1, false},
      {"a ping and the message", {ping, message}, 1, true},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(upgradeRequest({"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="})));
    std::string wire = raw.readAll(300ms);  // the upgrade and "connected": the client is quiet now
    ASSERT_NE(wire.find("connected"), std::string::npos) << c.what;
    for (const auto& w : c.writes) {
      ASSERT_TRUE(raw.send(w)) << c.what;
      std::this_thread::sleep_for(50ms);
    }
    wire += raw.readAll(500ms);
    size_t joins = 0;
    for (size_t at = 0; (at = wire.find(R"("type":"join")", at)) != std::string::npos; ++at) ++joins;
    EXPECT_EQ(joins, c.joins) << c.what;
    auto ops = frameOpcodes(wire);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0xA) > 0, c.pongBack) << c.what;
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x8), 0) << c.what << ": the server closed the connection";
  }
}

}  // namespace
}  // namespace halyx::testing
