// Paired traffic: P humans, each sending a chat message about once a second (open loop, each
// on its own phase), and agents answering every message with 5 streamed pieces and "finished".
// Reports the server's CPU time per delivered message, round-trip latency (scheduled send to
// "finished" received) and how many replies came back.
//
//   pairs --mode halyx|node|relay --port P --server-pid PID --pairs N --seconds S
//         [--ums-port U] [--key K] [--write-users FILE --pairs N] [--agents A --reply-ms D]
//         [--human-ports P1,P2,... --agent-port PA --server-pid PID2 ...] [--agent-ports PA1,PA2,...]
//         [--first-user K] [--connect-gap-ms G] [--ready-file R --go-file G]
//
// halyx: humans sign in at the dev user service (users user1..userN, password "pw") and join
// their dedicated channels; one agent (API key) is in all of them. node: the Node hub in peers/,
// same messages, identities in the query. relay: the bare relay with one room per pair (room in
// the query) and one agent per room. Against several halyx nodes of a cluster, humans are spread
// over --human-ports in turn and the agent connects to --agent-port; the CPU time of every
// --server-pid (each node and the NATS server) is summed, and each process's is shown too.
// --agents A connects A agents with the key (the members of a pooled key), and --reply-ms D
// makes each take D ms before answering, one message at a time, as an agent calling a model does.
// --agent-ports spreads those agents over several nodes in turn.
// Several load processes share one load: each takes its own humans (users K..K+N-1 with
// --first-user K), one of them connects the agents and the others --agents 0; each prints its
// own figures (its deliveries, its window), which the caller adds up; --ready-file and --go-file
// start their loads at the same moment.
#include <openssl/evp.h>

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench_client.hpp"
#include "core/text_forms.hpp"

namespace {

using namespace bench;
namespace bj = boost::json;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "halyx";
  int port = 6283;
  std::vector<int> humanPorts;  // default: port
  int agentPort = 0;            // default: port
  std::vector<int> agentPorts;  // the agents in turn; default: agentPort
  int umsPort = 7010;
  std::vector<long> serverPids;
  int pairs = 100;
  double seconds = 10;
  std::string key = "bench_load_key";
  std::string writeUsers;
  int natsMonitor = 0;  // nats-server's monitoring port: what it received is counted (it is the last --server-pid)
  int agents = 1;
  int replyMs = 0;
  int firstUser = 1;     // the humans are users firstUser.. (several load processes share one user service)
  int connectGapMs = 3;  // between two humans' first messages while connecting
  // Several load processes start their load together: each writes readyFile once connected and
  // waits until goFile exists.
  std::string readyFile, goFile;
};

// Messages nats-server has received since it started, read off its monitoring port; 0 if unread.
double natsReceived(int port) {
  if (port == 0) return 0;
  std::string cmd = "curl -s http://127.0.0.1:" + std::to_string(port) + "/varz";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  pclose(f);
  boost::system::error_code ec;
  auto v = bj::parse(text, ec);
  if (ec || !v.is_object() || !v.as_object().contains("in_msgs")) return 0;
  return v.at("in_msgs").to_number<double>();
}

struct Stats {
  long deliveries = 0;  // envelopes received by any client
  long sent = 0, finished = 0, holds = 0;
  std::vector<double> latenciesMs;
  Clock::time_point lastDelivery;
};

// A users file for the dev user service: user1..userN with password "pw", one PBKDF2 round each
// (signing in a thousand users must not take minutes).
void writeUsers(const std::string& path, int n) {
  std::string salt = "62656e6368";  // "bench"
  unsigned char out[32];
  const unsigned char rawSalt[] = {'b', 'e', 'n', 'c', 'h'};
  PKCS5_PBKDF2_HMAC("pw", 2, rawSalt, sizeof rawSalt, 1, EVP_sha256(), sizeof out, out);
  std::string hash = halyx::text::hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
  std::ofstream f(path);
  f << "users:\n";
  for (int i = 1; i <= n; ++i)
    f << "  - {id: " << i << ", login: user" << i << ", name: User " << i << ", salt: " << salt << ", hash: " << hash
      << ", iterations: 1}\n";
}

asio::awaitable<void> send(Ws& ws, std::string text) { co_await ws.async_write(asio::buffer(text), asio::use_awaitable); }

// The agent's answer to one human message: 5 pieces and "finished", in the message's session.
asio::awaitable<void> answer(Ws& ws, const bj::object& env) {
  std::string channel(env.at("channel").as_string());
  std::string session = env.contains("session_id") ? std::string(env.at("session_id").as_string()) : "";
  int64_t seq = env.at("payload").at("data").at("seq").to_number<int64_t>();
  auto reply = [&](const std::string& content, const std::string& status, int index) {
    return R"({"channel":")" + channel + R"(","session_id":")" + session +
           R"(","payload":{"type":"chat","data":{"content":")" + content + R"(","status":")" + status +
           R"(","index":)" + std::to_string(index) + R"(,"seq":)" + std::to_string(seq) + "}}}";
  };
  for (int k = 0; k < 5; ++k) co_await send(ws, reply("piece " + std::to_string(k) + " of the reply", "reply", k));
  co_await send(ws, reply("", "finished", 5));
}

// Reads an agent's connection: every human message is answered, after `replyMs` of thought.
asio::awaitable<void> agentLoop(std::shared_ptr<Ws> ws, Stats& st, int replyMs) {
  asio::steady_timer think(co_await asio::this_coro::executor);
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (text.find("\"payload\"") == std::string_view::npos) continue;
    ++st.deliveries;
    st.lastDelivery = Clock::now();
    auto env = bj::parse(text).as_object();
    auto& data = env.at("payload").at("data").as_object();
    if (data.contains("status")) continue;  // another agent's piece, not a human message
    if (replyMs > 0) {
      think.expires_after(std::chrono::milliseconds(replyMs));
      co_await think.async_wait(asio::use_awaitable);
    }
    co_await answer(*ws, env);
  }
}

struct Human {
  std::shared_ptr<Ws> ws;
  std::string channel;
  std::string session;
  std::map<int64_t, Clock::time_point> scheduled;
};

asio::awaitable<void> humanReader(std::shared_ptr<Human> h, Stats& st) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await h->ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (text.find("message_ack") != std::string_view::npos) {
      h->session = std::string(bj::parse(text).at("session_id").as_string());
      continue;
    }
    if (text.find("message_hold") != std::string_view::npos) {
      ++st.holds;
      continue;
    }
    if (text.find("\"payload\"") == std::string_view::npos) continue;
    ++st.deliveries;
    st.lastDelivery = Clock::now();
    if (text.find("\"finished\"") == std::string_view::npos) continue;
    auto data = bj::parse(text).at("payload").at("data");
    auto it = h->scheduled.find(data.at("seq").to_number<int64_t>());
    if (it == h->scheduled.end()) continue;
    st.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    ++st.finished;
    h->scheduled.erase(it);
  }
}

// A little slower than once a second: a human may send 10 chat messages in any fixed 10 s window,
// and sending exactly once a second would fit 11 into some windows and be refused now and then.
constexpr std::chrono::milliseconds kSendPeriod{1050};

// Sends one message per kSendPeriod on the human's own phase; the time it was due is what
// latency counts from, however late the send itself happens.

asio::awaitable<void> humanSender(std::shared_ptr<Human> h, Clock::time_point start, Clock::time_point end, Stats& st) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int64_t seq = 0;; ++seq) {
    auto due = start + kSendPeriod * seq;
    if (due >= end) co_return;
    t.expires_at(due);
    co_await t.async_wait(asio::use_awaitable);
    h->scheduled[seq] = due;
    std::string session = h->session.empty() ? "" : R"("session_id":")" + h->session + R"(",)";
    co_await send(*h->ws, R"({"channel":")" + h->channel + R"(",)" + session +
                              R"("payload":{"type":"chat","data":{"content":"hello number )" + std::to_string(seq) +
                              R"(","role":"user","seq":)" + std::to_string(seq) + "}}}");
    ++st.sent;
  }
}

asio::awaitable<std::shared_ptr<Ws>> connectAgent(const Options& o, std::string target, std::vector<std::string> joins,
                                                  int port = 0) {
  auto ws = std::make_shared<Ws>(co_await asio::this_coro::executor);
  co_await open(*ws, port ? port : o.agentPort ? o.agentPort : o.port, target);
  if (o.mode == "halyx") co_await readUntil(*ws, "\"connected\"");
  for (const auto& j : joins) co_await send(*ws, R"({"type":"join","channel":")" + j + R"("})");
  if (o.mode == "halyx") co_await readUntil(*ws, R"("type":"join")");
  co_return ws;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

asio::awaitable<void> run(Options o, Stats& st) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Human>> humans;
  std::vector<std::shared_ptr<Ws>> agents;
  std::vector<std::string> lobby(1, "lobby");
  // Agents read from the start: a thousand "user_joined" events come while the humans connect.
  if (o.mode == "halyx")
    for (int k = 0; k < o.agents; ++k)
      agents.push_back(co_await connectAgent(o, "/ws?api_key=" + o.key, lobby,
                                             o.agentPorts.empty() ? 0 : o.agentPorts[k % o.agentPorts.size()]));
  for (const auto& a : agents) asio::co_spawn(ex, agentLoop(a, st, o.replyMs), asio::detached);
  for (int i = o.firstUser; i < o.firstUser + o.pairs; ++i) {
    auto h = std::make_shared<Human>();
    h->ws = std::make_shared<Ws>(ex);
    if (o.mode == "halyx") {
      std::string token = co_await signIn(o.umsPort, "user" + std::to_string(i));
      h->ws->set_option(beast::websocket::stream_base::decorator(
          [token](beast::websocket::request_type& r) { r.set(http::field::cookie, "t=" + token); }));
      co_await open(*h->ws, o.humanPorts.empty() ? o.port : o.humanPorts[(i - 1) % o.humanPorts.size()], "/ws");
      co_await readUntil(*h->ws, "\"connected\"");
      co_await send(*h->ws, std::string(R"({"type":"join","channel":"lobby"})"));
      co_await readUntil(*h->ws, R"("type":"join")");
      h->channel = "#user_" + std::to_string(i);
    } else {
      h->channel = "user_" + std::to_string(i);
      std::string who = o.mode == "node" ? "/ws?kind=human&id=user_" + std::to_string(i) : "/ws?room=" + h->channel;
      co_await open(*h->ws, o.port, who);
      co_await send(*h->ws, R"({"type":"join","channel":")" + h->channel + R"("})");
      std::vector<std::string> room(1, h->channel);
      if (o.mode == "relay") {
        agents.push_back(co_await connectAgent(o, "/ws?room=" + h->channel, room));
        asio::co_spawn(ex, agentLoop(agents.back(), st, o.replyMs), asio::detached);
      }
    }
    humans.push_back(h);
    // Each human's first message makes its session (and, in halyx, titles it): done here, a few
    // milliseconds apart, so the measured rounds see the steady state rather than a thousand
    // sessions created in the same second.
    asio::co_spawn(ex, humanReader(h, st), asio::detached);
    h->scheduled[-1] = Clock::now();
    co_await send(*h->ws, R"({"channel":")" + h->channel + R"(","payload":{"type":"chat","data":{"content":"hello","seq":-1}}})");
    asio::steady_timer gap(ex, std::chrono::milliseconds(o.connectGapMs));
    co_await gap.async_wait(asio::use_awaitable);
  }
  if (o.mode == "node") {
    std::vector<std::string> all;
    for (const auto& h : humans) all.push_back(h->channel);
    agents.push_back(co_await connectAgent(o, "/ws?kind=agent&id=agent_1", all));
    asio::co_spawn(ex, agentLoop(agents.back(), st, o.replyMs), asio::detached);
  }
  asio::steady_timer wait(ex);
  if (!o.readyFile.empty()) {
    // Connected: says so, then waits for every other load process of the run to be too.
    std::ofstream(o.readyFile) << "ready\n";
    while (!std::filesystem::exists(o.goFile)) {
      wait.expires_after(std::chrono::milliseconds(10));
      co_await wait.async_wait(asio::use_awaitable);
    }
  }
  wait.expires_after(std::chrono::seconds(2));
  co_await wait.async_wait(asio::use_awaitable);
  st = Stats{};

  auto cpuOf = [&] {
    std::vector<double> each;
    for (long pid : o.serverPids) each.push_back(cpuMicros(pid));
    return each;
  };
  auto threadsBefore = cpuMicrosByThread(o.serverPids.front());
  auto cpuBefore = cpuOf();
  std::vector<double> switchesBefore;
  for (long pid : o.serverPids) switchesBefore.push_back(timesScheduled(pid));
  double loadBefore = cpuMicros(getpid());
  double natsBefore = natsReceived(o.natsMonitor);
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase(0, 999);
  for (const auto& h : humans)
    asio::co_spawn(ex, humanSender(h, start + std::chrono::milliseconds(phase(rng)), end + std::chrono::seconds(1), st),
                   asio::detached);
  auto deadline = end + std::chrono::seconds(6);
  while (Clock::now() < deadline && !(Clock::now() > end + std::chrono::seconds(1) && st.finished >= st.sent)) {
    wait.expires_after(std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::use_awaitable);
  }
  auto cpuAfter = cpuOf();
  std::vector<double> switchesAfter;
  for (long pid : o.serverPids) switchesAfter.push_back(timesScheduled(pid));
  double loadCpu = cpuMicros(getpid()) - loadBefore;
  double natsIn = natsReceived(o.natsMonitor) - natsBefore;
  double cpu = 0;
  for (size_t k = 0; k < cpuAfter.size(); ++k) cpu += cpuAfter[k] - cpuBefore[k];
  auto threads = cpuMicrosByThread(o.serverPids.front());
  double window = std::chrono::duration<double>(st.lastDelivery - start).count();
  std::cout << "mode " << o.mode << " pairs " << o.pairs << " sent " << st.sent << " finished " << st.finished << " holds "
            << st.holds << " deliveries " << st.deliveries << " per_second " << st.deliveries / window
            << " exchanges_per_second " << st.finished / window << " latency_ms_p50 " << percentile(st.latenciesMs, 0.5) << " p99 " << percentile(st.latenciesMs, 0.99)
            << " p999 " << percentile(st.latenciesMs, 0.999);
  // Where the server's time went, by thread name (the relay and Node run one main thread).
  auto perDelivery = [&](double micros) { return micros / static_cast<double>(std::max(1L, st.deliveries)); };
  for (const auto& [name, micros] : threads) std::cout << " " << name << " " << perDelivery(micros - threadsBefore[name]);
  if (o.serverPids.size() > 1)
    for (size_t k = 0; k < cpuAfter.size(); ++k)
      std::cout << " process" << k + 1 << "_cpu_us_per_delivery " << perDelivery(cpuAfter[k] - cpuBefore[k])
                << " process" << k + 1 << "_switches_per_delivery " << perDelivery(switchesAfter[k] - switchesBefore[k]);
  std::cout << " load_cpu_us_per_delivery " << perDelivery(loadCpu);
  std::cout << " server_cpu_us_per_delivery " << perDelivery(cpu);
  if (o.natsMonitor && natsIn > 0)
    std::cout << " nats_in_per_exchange " << natsIn / static_cast<double>(std::max(1L, st.sent))
              << " nats_cpu_us_per_in_msg " << (cpuAfter.back() - cpuBefore.back()) / natsIn;
  std::cout << "\n";
  std::exit(st.finished == st.sent ? 0 : 1);
}

std::vector<int> portList(const std::string& list) {
  std::vector<int> out;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    out.push_back(std::stoi(list.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (a == "--mode") o.mode = value();
    else if (a == "--port") o.port = std::stoi(value());
    else if (a == "--ums-port") o.umsPort = std::stoi(value());
    else if (a == "--server-pid") o.serverPids.push_back(std::stol(value()));
    else if (a == "--agent-port") o.agentPort = std::stoi(value());
    else if (a == "--human-ports") o.humanPorts = portList(value());
    else if (a == "--agent-ports") o.agentPorts = portList(value());
    else if (a == "--pairs") o.pairs = std::stoi(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--key") o.key = value();
    else if (a == "--write-users") o.writeUsers = value();
    else if (a == "--nats-monitor") o.natsMonitor = std::stoi(value());
    else if (a == "--agents") o.agents = std::stoi(value());
    else if (a == "--reply-ms") o.replyMs = std::stoi(value());
    else if (a == "--first-user") o.firstUser = std::stoi(value());
    else if (a == "--connect-gap-ms") o.connectGapMs = std::stoi(value());
    else if (a == "--ready-file") o.readyFile = value();
    else if (a == "--go-file") o.goFile = value();
  }
  if (o.serverPids.empty()) o.serverPids.push_back(0);
  if (!o.writeUsers.empty()) {
    writeUsers(o.writeUsers, o.pairs);
    return 0;
  }
  Stats st;
  runToEnd("pairs", run(o, st));
}
