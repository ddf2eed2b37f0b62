#include "support/nats_cluster.hpp"

#include <signal.h>

#include <boost/json.hpp>

#include "support/http_client.hpp"
#include "support/netns_thread.hpp"

namespace halyx::testing {

namespace {
// A cluster forming or a server catching up after a restart takes a few seconds; a slow shared
// machine with sanitizers more.
constexpr auto kFormTimeout = std::chrono::seconds(30);

// A body sent in chunks ("<hex size>\r\n<bytes>\r\n", ending with a chunk of size 0), joined.
std::string unchunked(const std::string& body) {
  std::string out;
  for (size_t at = 0;;) {
    size_t line = body.find("\r\n", at);
    if (line == std::string::npos) break;
    size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    out.append(body, line + 2, size);
    at = line + 2 + size + 2;
  }
  return out;
}
}  // namespace

NatsCluster::NatsCluster(const TempDir& dir, std::vector<NatsHost> hosts)
    : dir_(dir), name_("nc" + dir.path().filename().string().substr(std::string("halyx-test-").size())) {
  if (hosts.empty()) hosts.resize(3);
  for (auto& host : hosts) servers_.push_back({.host = std::move(host)});
}

NatsCluster::~NatsCluster() {
  for (size_t i = 0; i < servers_.size(); ++i) kill(i);
}

std::string NatsCluster::url(size_t i) const {
  return "nats://" + servers_[i].host.address + ":" + std::to_string(servers_[i].clientPort);
}

std::vector<std::string> NatsCluster::urls() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < servers_.size(); ++i) out.push_back(url(i));
  return out;
}

std::string NatsCluster::urlList() const {
  std::string out = "[";
  for (size_t i = 0; i < servers_.size(); ++i) out += (i ? ", \"" : "\"") + url(i) + "\"";
  return out + "]";
}

std::string NatsCluster::configOf(size_t i) const {
  const Server& s = servers_[i];
  // In a namespace of its own a server listens on every address there; on loopback on that only.
  const std::string listen = s.host.netns.empty() ? s.host.address : "0.0.0.0";
  std::string routes;
  for (size_t j = 0; j < servers_.size(); ++j)
    if (j != i)
      routes += "    \"nats-route://" + servers_[j].host.address + ":" + std::to_string(servers_[j].routePort) + "\"\n";
  const std::string store = (dir_.path() / ("nats-" + std::to_string(i))).string();
  return "server_name: s" + std::to_string(i) + "\nlisten: \"" + listen + ":" + std::to_string(s.clientPort) +
         "\"\nhttp: \"" + listen + ":" + std::to_string(s.monitorPort) + "\"\njetstream {\n  store_dir: \"" + store +
         "\"\n}\ncluster {\n  name: " + name_ + "\n  listen: \"" + listen + ":" + std::to_string(s.routePort) +
         "\"\n  routes: [\n" + routes + "  ]\n}\n";
}

bool NatsCluster::launch(size_t i) {
  Server& s = servers_[i];
  const std::string config = "nats-" + std::to_string(i) + ".conf";
  dir_.write(config, configOf(i));
  std::vector<std::string> args{"-c", (dir_.path() / config).string()};
  if (s.host.netns.empty()) {
    s.process = std::make_unique<Process>(NATS_SERVER_BINARY, args, dir_.path());
  } else {
    args.insert(args.begin(), {"netns", "exec", s.host.netns, NATS_SERVER_BINARY});
    s.process = std::make_unique<Process>(IP_BINARY, args, dir_.path());
  }
  return !s.process->wait(std::chrono::milliseconds(0));
}

bool NatsCluster::healthy(size_t i, bool everyCopy) const {
  const Server& s = servers_[i];
  if (!s.process || s.process->wait(std::chrono::milliseconds(0))) return false;
  // Once JetStream has its leader and this server is current with it; with `everyCopy`, also
  // every copy of a stream and a consumer this server keeps.
  const std::string target = everyCopy ? "/healthz" : "/healthz?js-server-only=true";
  return insideNetns(s.host.netns, [&] { return fetch(s.monitorPort, "GET", target).status == 200; });
}

std::string NatsCluster::health(size_t i) const {
  const Server& s = servers_[i];
  if (!s.process || s.process->wait(std::chrono::milliseconds(0))) return "s" + std::to_string(i) + " is not running";
  return "s" + std::to_string(i) + ": " + insideNetns(s.host.netns, [&] { return fetch(s.monitorPort, "GET", "/healthz").body; });
}

bool NatsCluster::launchAll() {
  for (size_t i = 0; i < servers_.size(); ++i)
    if (!launch(i)) return false;
  return true;
}

bool NatsCluster::start() {
  // A port chosen free can be taken (by another test's connection, say) before its server binds
  // it: that server exits, and the cluster starts again on other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      for (size_t i = 0; i < servers_.size(); ++i) kill(i);
      for (auto& s : servers_) s.clientPort = freePort(), s.routePort = freePort(), s.monitorPort = freePort();
    }
    bool exited = !launchAll();
    bool formed = !exited && waitUntil(
                                 [&] {
                                   bool all = true;
                                   for (size_t i = 0; i < servers_.size(); ++i) {
                                     exited = exited || servers_[i].process->wait(std::chrono::milliseconds(0));
                                     all = all && !exited && healthy(i, true);
                                   }
                                   return all || exited;
                                 },
                                 kFormTimeout);
    if (formed && !exited) return true;
    if (!exited) return false;
  }
  return false;
}

// A restarted server's copy of a consumer that was made again while it was away may stay behind
// for a long while (nats-server 2.9): it counts as back once it is current with the leader.
bool NatsCluster::start(size_t i) { return launch(i) && waitUntil([&] { return healthy(i, false); }, kFormTimeout); }

boost::json::value NatsCluster::streamDetail(const std::string& stream) const {
  namespace bj = boost::json;
  for (size_t i = 0; i < servers_.size(); ++i) {
    const Server& s = servers_[i];
    if (!s.process || s.process->wait(std::chrono::milliseconds(0))) continue;
    std::string body = insideNetns(s.host.netns, [&] {
      HttpReply r = fetch(s.monitorPort, "GET", "/jsz?accounts=true&streams=true&config=true");
      return r.header("transfer-encoding") == "chunked" ? unchunked(r.body) : r.body;
    });
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    const auto* accounts = !ec && v.is_object() ? v.as_object().if_contains("account_details") : nullptr;
    if (!accounts || !accounts->is_array()) continue;
    for (const auto& account : accounts->as_array()) {
      const auto* streams = account.is_object() ? account.as_object().if_contains("stream_detail") : nullptr;
      if (!streams || !streams->is_array()) continue;
      for (const auto& st : streams->as_array()) {
        const auto* name = st.is_object() ? st.as_object().if_contains("name") : nullptr;
        if (name && name->is_string() && name->as_string() == stream) return st;
      }
    }
  }
  return nullptr;
}

std::optional<size_t> NatsCluster::leaderOf(const std::string& stream) const {
  boost::json::value st = streamDetail(stream);
  const auto* cluster = st.is_object() ? st.as_object().if_contains("cluster") : nullptr;
  const auto* leader = cluster && cluster->is_object() ? cluster->as_object().if_contains("leader") : nullptr;
  if (!leader || !leader->is_string()) return std::nullopt;
  for (size_t j = 0; j < servers_.size(); ++j)
    if (leader->as_string() == "s" + std::to_string(j)) return j;
  return std::nullopt;
}

int NatsCluster::copiesOf(const std::string& stream) const {
  boost::json::value st = streamDetail(stream);
  const auto* config = st.is_object() ? st.as_object().if_contains("config") : nullptr;
  const auto* replicas = config && config->is_object() ? config->as_object().if_contains("num_replicas") : nullptr;
  return replicas && replicas->is_int64() ? static_cast<int>(replicas->as_int64()) : 0;
}

void NatsCluster::kill(size_t i) {
  Server& s = servers_[i];
  if (!s.process) return;
  s.process->signal(SIGKILL);
  s.process->wait();
  s.process.reset();
}

}  // namespace halyx::testing
