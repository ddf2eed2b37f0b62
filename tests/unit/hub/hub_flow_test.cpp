// The hub in this process, over real sockets, with a recorder the test controls: a recording
// queue that fills up pauses only the client that filled it, a failure inside message handling
// ends only the connection it came from, cleaned up like any other, and two hubs joined by their
// cluster links act as two nodes.
#include "hub/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include <boost/json/parse.hpp>

#include "auth/apikey.hpp"
#include "platform/json_read.hpp"
#include "router/router.hpp"
#include "secretary/ordered_workers.hpp"
#include "secretary/recorder.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"
#include "unit/storage/store_fixture.hpp"

namespace halyx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::WsClient;

// Records the text content of each envelope, per session, on two queues of four: session "slow"
// on one (which records nothing while the test holds it), every other session on the other.
// Content "boom" fails.
class TestRecorder : public secretary::Recorder {
 public:
  ~TestRecorder() override { hold(false); }  // the workers finish before they go
  bool OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded) override {
    std::string content = msg.payload.data.is_object() ? json::textMember(msg.payload.data.get_object(), "content") : "";
    if (content == "boom") throw std::runtime_error("recorder failed");
    bool slow = msg.sessionID == "slow";
    return workers_.post(slow ? 0 : 1, [this, slow, session = msg.sessionID, content, recorded] {
      std::unique_lock lk(m_);
      if (slow) released_.wait(lk, [this] { return !holding_; });
      recorded_[session].push_back(content);
      lk.unlock();
      if (recorded) recorded();
    });
  }
  // While held, the slow session's recording waits: its queue fills and stays full.
  void hold(bool on) {
    {
      std::lock_guard lk(m_);
      holding_ = on;
    }
    released_.notify_all();
  }
  void WhenRoom(const std::string&, const std::string& sessionID, std::function<void()> ready) override {
    workers_.whenRoom(sessionID == "slow" ? 0 : 1, std::move(ready));
  }
  std::vector<std::string> recorded(const std::string& session) {
    std::lock_guard lk(m_);
    return recorded_[session];
  }

 private:
  std::mutex m_;
  std::condition_variable released_;
  bool holding_ = false;
  std::map<std::string, std::vector<std::string>> recorded_;
  secretary::OrderedWorkers workers_{2, 8};
};

// Joins two hubs of one process as two nodes: what one forwards the other delivers to its own
// members, and each counts the other's members of a channel as its remote ones.
class PairedLink : public ClusterLink {
 public:
  explicit PairedLink(std::unique_ptr<Hub>& peer) : peer_(peer) {}
  bool forward(const std::string& channel, const SharedText& text, const Audience& audience) override {
    {
      std::lock_guard lk(m_);
      forwarded_.emplace_back(*text, audience);
    }
    peer_->delivery().deliverLocally(channel, text, audience);
    return true;
  }
  void membersChanged(const std::string&) override {}
  size_t remoteMemberCount(const std::string& channel) override { return peer_->members(channel).size(); }
  std::vector<std::string> remoteUserChannels() override { return {}; }
  // The audience of each forwarded text that contains `text`.
  std::vector<Audience> audiencesOf(const std::string& text) {
    std::lock_guard lk(m_);
    std::vector<Audience> out;
    for (const auto& [bytes, audience] : forwarded_)
      if (bytes.find(text) != std::string::npos) out.push_back(audience);
    return out;
  }

 private:
  std::unique_ptr<Hub>& peer_;
  std::mutex m_;
  std::vector<std::pair<std::string, Audience>> forwarded_;
};

class HubFlowTest : public storage::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    adapter = *auth::NewAPIKeyAdapter({"key-a", "key-b", "key-c"});
    router = std::make_unique<router::MessageRouter>(nullptr, *channels, nullptr, nullptr);
    HubOptions options;
    // Frequent pings while the flooder's reader is paused: a paused reader leaves its pong unread,
    // which must not count against it. The answer time is generous, so that a loaded machine
    // never misses it; what shows the thread kept serving is the others' traffic.
    options.pingInterval = 100ms;
    options.pongTimeout = 10s;
    hub = std::make_unique<Hub>(options, *adapter, *channels, blocking,
                                HubServices{.router = router.get(), .secretary = &recorder});
    // A second hub, which records nothing, for tests that join the two as nodes.
    peer = std::make_unique<Hub>(options, *adapter, *channels, blocking, HubServices{.router = router.get()});
    ASSERT_TRUE(server.routes.handle("/ws", [this](http::HttpContext& ctx) { return hub->handleWebSocket(ctx); }));
    ASSERT_TRUE(server.routes.handle("/peer", [this](http::HttpContext& ctx) { return peer->handleWebSocket(ctx); }));
    // One I/O thread: whatever blocks it stops every connection.
    ASSERT_TRUE(server.start());
  }
  void TearDown() override { server.stop(); }  // before the hub and its connections go
  std::unique_ptr<WsClient> join(const std::string& key, const std::string& channel) {
    return testing::joinedClient(server.port(), "/ws?api_key=" + key, channel);
  }
  static std::string chat(const std::string& channel, const std::string& session, const std::string& content) {
    return R"({"channel":")" + channel + R"(","session_id":")" + session + R"(","payload":{"type":"chat","data":{"content":")" +
           content + R"("}}})";
  }

  asio::thread_pool blocking{2};
  std::shared_ptr<auth::APIKeyAdapter> adapter;
  std::unique_ptr<router::MessageRouter> router;
  TestRecorder recorder;
  testing::LocalHttpServer server;  // outlives the hubs: connections hold its I/O context's objects
  std::unique_ptr<Hub> hub, peer;
  PairedLink toPeer{peer}, toHub{hub};
};

TEST_F(HubFlowTest, AFullRecordingQueuePausesOnlyItsSender) {
  auto b = join("key-b", "quiet");
  auto c = join("key-c", "quiet");
  auto flooder = join("key-a", "flood");
  ASSERT_TRUE(b && c && flooder);

  // 300 messages into a session whose recording is held, sent at once.
  constexpr int kFlood = 300, kProbes = 20;
  recorder.hold(true);
  for (int i = 0; i < kFlood; ++i) flooder->send(chat("#flood", "slow", "f" + std::to_string(i)));
  // Meanwhile the others talk in their own channel and answer the hub's pings.
  for (int i = 0; i < kProbes; ++i) {
    b->send(chat("#quiet", "q", "p" + std::to_string(i)));
    ASSERT_TRUE(c->receiveContaining("\"p" + std::to_string(i) + "\"")) << i;
  }
  // They were served while the flood could not be recorded at all.
  EXPECT_TRUE(recorder.recorded("slow").empty());

  // Nothing is lost, and each session is recorded in the order sent.
  recorder.hold(false);
  std::vector<std::string> flood, probes;
  for (int i = 0; i < kFlood; ++i) flood.push_back("f" + std::to_string(i));
  for (int i = 0; i < kProbes; ++i) probes.push_back("p" + std::to_string(i));
  EXPECT_TRUE(testing::waitUntil([&] { return recorder.recorded("slow").size() == flood.size(); }, 30s));
  EXPECT_EQ(recorder.recorded("slow"), flood);
  EXPECT_EQ(recorder.recorded("q"), probes);
  // Every client is still connected: none missed a pong.
  for (auto* client : {b.get(), c.get(), flooder.get()}) EXPECT_FALSE(client->closedWith(0ms));
  b->send(chat("#quiet", "q", "after"));
  EXPECT_TRUE(c->receiveContaining("after"));
}

TEST_F(HubFlowTest, AFailureWhileHandlingEndsOnlyThatConnectionAndCleansItUp) {
  auto a = join("key-a", "room");
  auto b = join("key-b", "room");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->receiveContaining("user_joined"));
  a->send(chat("#room", "s", "boom"));
  auto closed = a->closedWith();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1011);
  auto left = b->receiveContaining("user_left");
  ASSERT_TRUE(left);
  EXPECT_NE(left->find(R"("member_count":1)"), std::string::npos) << *left;
  EXPECT_EQ(hub->members("#room").size(), 1u);
  // The other client goes on as before.
  b->send(chat("#room", "s", "still here"));
  for (int i = 0; i < 250 && recorder.recorded("s").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorder.recorded("s"), std::vector<std::string>{"still here"});
}

// Membership and delivery reach other nodes only through the cluster link: joins count and tell
// the other node's members, a broadcast, a message to named members and a departure cross it,
// each once and with its audience, and the other node delivers what crosses to its own members.
TEST_F(HubFlowTest, TwoHubsJoinedByTheirLinksShareMembersDeliveriesAndDepartures) {
  hub->setClusterLink(toPeer);
  peer->setClusterLink(toHub);
  auto a = join("key-a", "room");  // on the hub
  ASSERT_TRUE(a);
  std::string failure;
  auto b = WsClient::connect(server.port(), "/peer?api_key=key-b", {}, &failure);  // on the peer
  ASSERT_TRUE(b) << failure;
  auto connected = b->receive();
  ASSERT_TRUE(connected);
  const std::string bID = json::textMember(boost::json::parse(*connected).at("data").as_object(), "participant_id");
  ASSERT_FALSE(bID.empty()) << *connected;
  b->send(R"({"type":"join","channel":"room"})");
  auto answer = b->receiveContaining("\"join\"");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("member_count":2)"), std::string::npos) << *answer;
  auto joined = a->receiveContaining("user_joined");
  ASSERT_TRUE(joined);
  EXPECT_NE(joined->find(R"("member_count":2)"), std::string::npos) << *joined;

  a->send(chat("#room", "s", "to everyone"));
  auto heard = b->receiveContaining("to everyone");
  ASSERT_TRUE(heard);
  auto broadcast = toPeer.audiencesOf("to everyone");
  ASSERT_EQ(broadcast.size(), 1u);
  EXPECT_TRUE(broadcast[0].to.empty() && !broadcast[0].agentsOnly && !broadcast[0].hubOnly);
  EXPECT_EQ(broadcast[0].session, "s");

  // Addressed to the peer's member only: it crosses with its recipients named.
  a->send(R"({"channel":"#room","session_id":"s","to":[")" + bID +
          R"("],"payload":{"type":"chat","data":{"content":"just you"}}})");
  EXPECT_TRUE(b->receiveContaining("just you"));
  auto addressed = toPeer.audiencesOf("just you");
  ASSERT_EQ(addressed.size(), 1u);
  EXPECT_EQ(addressed[0].to, std::vector<std::string>{bID});

  b->close();
  auto left = a->receiveContaining("user_left");
  ASSERT_TRUE(left);
  EXPECT_NE(left->find(R"("member_count":1)"), std::string::npos) << *left;
  EXPECT_EQ(toHub.audiencesOf("user_left").size(), 1u);
}

}  // namespace
}  // namespace halyx
