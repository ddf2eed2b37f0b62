// Plays the hostile clients the server must shrug off and reports, after each loop, what the
// server holds: its resident size and the bytes under its data directory. Each loop is one
// client doing what no honest one does, as fast as it can; the server's limits should keep both
// figures flat.
//
// Usage: abuse --port P --ums-port U --server-pid PID --data DIR [--key K] [--loops a,b,...]
// Loops: channel-names, human-names, connections, history, joins, pieces. The users file of the
// dev user service must hold user1 and user2 with password "pw" (bench/pairs --write-users).
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_client.hpp"

namespace {

using namespace bench;
namespace http = beast::http;
namespace bj = boost::json;
namespace fs = std::filesystem;

struct Options {
  int port = 6283;
  int umsPort = 7010;
  long serverPid = 0;
  std::string data = "data";
  std::string key = "bench_load_key";
  std::string loops = "channel-names,human-names,connections,history,joins,pieces";
};

long dataBytes(const std::string& dir) {
  long total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += static_cast<long>(it->file_size(ec));
  return total;
}

asio::awaitable<void> send(Ws& ws, const std::string& text) {
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

// A connection that has had its "connected" event, or null when the upgrade was refused.
asio::awaitable<std::shared_ptr<Ws>> connect(const Options& o, const std::string& target, const std::string& token = "") {
  auto ws = std::make_shared<Ws>(co_await asio::this_coro::executor);
  if (!token.empty())
    ws->set_option(beast::websocket::stream_base::decorator(
        [token](beast::websocket::request_type& r) { r.set(http::field::cookie, "t=" + token); }));
  try {
    co_await open(*ws, o.port, target);
  } catch (const boost::system::system_error&) {
    co_return nullptr;
  }
  co_await readUntil(*ws, "\"connected\"");
  co_return ws;
}

// Reads until `done` says the messages read so far are enough.
asio::awaitable<void> readWhile(Ws& ws, const std::function<bool(const std::string&)>& more) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    co_await ws.async_read(buf, asio::use_awaitable);
    if (!more(beast::buffers_to_string(buf.data()))) co_return;
  }
}

std::string chat(const std::string& channel, const std::string& session, const std::string& data) {
  return R"({"channel":)" + bj::serialize(bj::value(channel)) + (session.empty() ? "" : R"(,"session_id":")" + session + "\"") +
         R"(,"payload":{"type":"chat","data":)" + data + "}}";
}

// An agent's message is answered by nothing; a join of a channel it is not in yet is, after
// everything it sent before.
asio::awaitable<void> sync(Ws& agent) {
  static int n = 0;
  std::string channel = "sync" + std::to_string(++n);
  co_await send(agent, R"({"type":"join","channel":")" + channel + R"("})");
  co_await readUntil(agent, R"("channel":"#)" + channel + "\"");
}

// Reads what the server sends until the connection ends, counting the refusals of pieces.
asio::awaitable<void> drain(std::shared_ptr<Ws> ws, int* refused) {
  beast::flat_buffer buf;
  try {
    for (;;) {
      buf.clear();
      co_await ws->async_read(buf, asio::use_awaitable);
      if (refused && beast::buffers_to_string(buf.data()).find("\"error\"") != std::string::npos) ++*refused;
    }
  } catch (const boost::system::system_error&) {
  }
}

asio::awaitable<void> run(Options o) {
  auto agent = co_await connect(o, "/ws?api_key=" + o.key);
  co_await send(*agent, R"({"type":"join","channel":"lobby"})");
  co_await readUntil(*agent, R"("type":"join")");
  std::string ann = co_await signIn(o.umsPort, "user1"), bob = co_await signIn(o.umsPort, "user2");
  auto human = co_await connect(o, "/ws", ann);
  co_await send(*human, R"({"type":"join","channel":"lobby"})");
  co_await readUntil(*human, R"("type":"join")");
  // One session of Ann's, for the loops that need one.
  co_await send(*human, chat("#user_1", "", R"({"content":"hello"})"));
  std::string session;
  co_await readWhile(*human, [&](const std::string& m) {
    if (m.find("message_ack") == std::string::npos) return true;
    session = std::string(bj::parse(m).at("session_id").as_string());
    return false;
  });
  co_await sync(*agent);

  std::printf("%-14s %10s %10s %12s  %s\n", "loop", "rss_kib", "grew_kib", "data_bytes", "what the server answered");
  std::printf("%-14s %10ld %10s %12ld\n", "before", rssKiB(o.serverPid), "", dataBytes(o.data));
  std::set<std::string> loops;
  for (size_t at = 0; at <= o.loops.size();) {
    size_t comma = std::min(o.loops.find(',', at), o.loops.size());
    loops.insert(o.loops.substr(at, comma - at));
    at = comma + 1;
  }
  auto report = [&](const std::string& name, long before, const std::string& what) {
    std::printf("%-14s %10ld %10ld %12ld  %s\n", name.c_str(), rssKiB(o.serverPid), rssKiB(o.serverPid) - before,
                dataBytes(o.data), what.c_str());
    std::fflush(stdout);
  };

  if (loops.contains("channel-names")) {
    // 12,000 chat messages, each naming a channel of 32,000 bytes never seen before.
    long before = rssKiB(o.serverPid);
    for (int i = 0; i < 12000; ++i) {
      std::string name = std::to_string(i) + std::string(32000, 'c');
      co_await send(*agent, chat(name, "", R"({"content":"x"})"));
    }
    co_await sync(*agent);
    report("channel-names", before, "12000 sent, all refused as not in channel");
  }
  if (loops.contains("human-names")) {
    // 3,000 new-session messages from Ann, each to another channel name.
    long before = rssKiB(o.serverPid);
    int acks = 0, limited = 0;
    for (int i = 0; i < 3000; ++i) co_await send(*human, chat("name" + std::to_string(i), "", R"({"content":"x"})"));
    co_await readWhile(*human, [&](const std::string& m) {
      if (m.find("message_ack") != std::string::npos) ++acks;
      if (m.find("\"error\"") != std::string::npos) ++limited;
      return acks + limited < 3000;
    });
    report("human-names", before, std::to_string(acks) + " sessions made, " + std::to_string(limited) + " refused");
  }
  if (loops.contains("connections")) {
    // Bob opens 50 connections, and the agent key 50 more.
    long before = rssKiB(o.serverPid);
    std::vector<std::shared_ptr<Ws>> held;
    int bobs = 0, agents = 0;
    for (int i = 0; i < 50; ++i)
      if (auto ws = co_await connect(o, "/ws", bob)) held.push_back(ws), ++bobs;
    for (int i = 0; i < 50; ++i)
      if (auto ws = co_await connect(o, "/ws?api_key=" + o.key)) held.push_back(ws), ++agents;
    report("connections", before,
           std::to_string(bobs) + " of Bob's and " + std::to_string(agents) + " more of the key's accepted of 50 each");
    for (auto& ws : held) beast::get_lowest_layer(*ws).close();
  }
  if (loops.contains("history")) {
    long before = rssKiB(o.serverPid);
    int answered = 0, limited = 0;
    std::string request = R"({"channel":"#user_1","payload":{"type":"request_history","data":{"session_id":")" + session +
                          R"("}}})";
    for (int i = 0; i < 1000; ++i) co_await send(*human, request);
    co_await readWhile(*human, [&](const std::string& m) {
      if (m.find("history_response") != std::string::npos) ++answered;
      if (m.find("RATE_LIMITED") != std::string::npos) ++limited;
      return answered + limited < 1000;
    });
    report("history", before, std::to_string(answered) + " answered, " + std::to_string(limited) + " refused");
  }
  if (loops.contains("joins")) {
    // 20,000 joins of channels never seen before.
    long before = rssKiB(o.serverPid);
    int joined = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) co_await send(*agent, R"({"type":"join","channel":"room)" + std::to_string(i) + R"("})");
    co_await readWhile(*agent, [&](const std::string& m) {
      if (m.find(R"("type":"join")") != std::string::npos) ++joined;
      if (m.find("CHANNEL_LIMIT") != std::string::npos) ++refused;
      return joined + refused < 20000;
    });
    report("joins", before, std::to_string(joined) + " joined, " + std::to_string(refused) + " refused");
  }
  if (loops.contains("pieces")) {
    // 5,000 pieces of 30,000 bytes in one reply to Ann, then "finished", from a connection of its
    // own; what the server sends back to it and to Ann is read as it comes (as clients do).
    long before = rssKiB(o.serverPid);
    auto streamer = co_await connect(o, "/ws?api_key=" + o.key);
    co_await send(*streamer, R"({"type":"join","channel":"pieces"})");
    co_await readUntil(*streamer, R"("type":"join")");
    auto ex = co_await asio::this_coro::executor;
    int refused = 0;
    asio::co_spawn(ex, drain(streamer, &refused), asio::detached);
    asio::co_spawn(ex, drain(human, nullptr), asio::detached);
    // Paced at the agents' rate limit (1,000 a window of 10 s), so every piece is routed.
    std::string text(30000, 'p');
    for (int i = 0; i < 5000; ++i) {
      if (i > 0 && i % 950 == 0) {
        asio::steady_timer window(ex, std::chrono::milliseconds(10'500));
        co_await window.async_wait(asio::use_awaitable);
      }
      co_await send(*streamer, chat("#user_1", session,
                                    R"({"content":")" + text + R"(","status":"reply","index":)" + std::to_string(i) + "}"));
    }
    co_await send(*streamer, chat("#user_1", session, R"({"content":"","status":"finished"})"));
    // Recording runs behind the hub: give it a moment before reading the disk.
    asio::steady_timer settle(ex, std::chrono::seconds(3));
    co_await settle.async_wait(asio::use_awaitable);
    long file = static_cast<long>(fs::file_size(o.data + "/messages/#user_1/" + session + ".json"));
    report("pieces", before, "150 MB streamed, " + std::to_string(refused) + " refusals told; session file " +
                                 std::to_string(file) + " bytes");
    beast::get_lowest_layer(*streamer).close();  // the readers end with their sockets
    beast::get_lowest_layer(*human).close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (a == "--port") o.port = std::stoi(value());
    else if (a == "--ums-port") o.umsPort = std::stoi(value());
    else if (a == "--server-pid") o.serverPid = std::stol(value());
    else if (a == "--data") o.data = value();
    else if (a == "--key") o.key = value();
    else if (a == "--loops") o.loops = value();
  }
  runToEnd("abuse", run(o));
}
