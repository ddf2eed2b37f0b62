#include "cluster/nats_bus.hpp"

#include <boost/json.hpp>

#include "cluster/names.hpp"
#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/thread_name.hpp"

namespace halyx::cluster {

namespace bj = boost::json;

namespace {

constexpr const char* kToHeader = "Halyx-To";          // a JSON array of member ids
constexpr const char* kAgentsHeader = "Halyx-Agents";  // "1": only agents receive it
// The session a delivery belongs to; a node that does not know it delivers to every member.
constexpr const char* kSessionHeader = "Halyx-Session";
constexpr const char* kHubHeader = "Halyx-Hub";        // "1": no member receives it
constexpr size_t kBatch = 256;                         // deliveries taken off the queue at once
// After a round that published something, the publisher thread lets the queue fill this long
// before its next round instead of sleeping until the next delivery wakes it: woken for each
// delivery, it took the core from the I/O thread once per delivery (two context switches), while
// the client holds what it is given for up to a millisecond anyway before writing it out.
constexpr auto kGather = std::chrono::microseconds(250);

Audience audienceOf(const nats::Received& m) {
  Audience a;
  a.agentsOnly = m.header(kAgentsHeader) == std::optional<std::string_view>("1");
  if (auto session = m.header(kSessionHeader)) a.session = *session;
  a.hubOnly = m.header(kHubHeader) == std::optional<std::string_view>("1");
  if (auto to = m.header(kToHeader)) {
    boost::system::error_code ec;
    bj::value v = bj::parse(*to, ec);
    if (!ec && v.is_array())
      for (const auto& id : v.as_array())
        if (id.is_string()) a.to.emplace_back(id.as_string());
  }
  return a;
}

}  // namespace

NatsBus::NatsBus(nats::Client& client, const std::string& clusterName, Receiver receiver)
    : client_(client), prefix_("halyx." + clusterName + ".ch."), receiver_(std::move(receiver)) {
  thread_ = std::thread([this] {
    platform::nameThisThread("cluster-pub");
    run();
  });
}

NatsBus::~NatsBus() {
  stopping_ = true;
  signal_.fetch_add(1);
  signal_.notify_one();
  thread_.join();
  Outgoing* m = nullptr;
  while (queue_.pop(m)) delete m;
}

std::string NatsBus::subjectOf(const std::string& channel) const { return prefix_ + channelToken(channel); }

void NatsBus::publish(const std::string& channel, const std::string& text, const Audience& audience) {
  auto* m = new Outgoing{subjectOf(channel), text, {}};
  if (!audience.to.empty()) {
    bj::array to;
    for (const auto& id : audience.to) to.emplace_back(id);
    m->headers.emplace_back(kToHeader, bj::serialize(to));
  }
  if (audience.agentsOnly) m->headers.emplace_back(kAgentsHeader, "1");
  if (!audience.session.empty()) m->headers.emplace_back(kSessionHeader, audience.session);
  if (audience.hubOnly) m->headers.emplace_back(kHubHeader, "1");
  metrics::of(metrics::cluster().busPublishes, metrics::Published::Delivery).add();
  if (!queue_.bounded_push(m)) {
    delete m;
    metrics::of(metrics::cluster().busPublishFailures, metrics::Published::Delivery).add();
    if (!full_.exchange(true))
      Log("cluster: the queue to NATS is full ({{n}} deliveries); deliveries to other nodes are dropped until it has room",
          "n", kQueueLimit);
    return;
  }
  if (full_.load(std::memory_order_relaxed)) full_ = false;
  queued_.fetch_add(1, std::memory_order_relaxed);
  // The publisher thread is woken only when it sleeps: busy, it finds this on its next round.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (idle_.load(std::memory_order_relaxed) && idle_.exchange(false)) {
    signal_.fetch_add(1);
    signal_.notify_one();
  }
}

void NatsBus::run() {
  Outgoing* batch[kBatch];
  for (;;) {
    size_t n = 0;
    while (n < kBatch && queue_.pop(batch[n])) ++n;
    if (n > 0) {
      for (size_t i = 0; i < n; ++i) {
        sent(client_.publish(batch[i]->subject, batch[i]->text, batch[i]->headers), *batch[i]);
        delete batch[i];
      }
      published_.fetch_add(n, std::memory_order_release);
      if (n < kBatch && !stopping_) std::this_thread::sleep_for(kGather);
      continue;
    }
    if (stopping_) return;
    uint32_t seen = signal_.load();
    idle_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!queue_.empty() || stopping_) {
      idle_.store(false);
      continue;
    }
    signal_.wait(seen);
    idle_.store(false);
  }
}

void NatsBus::sent(const Status& st, const Outgoing& m) {
  // During an outage every message fails once the client's reconnect buffer is full: said once.
  if (!st) {
    metrics::of(metrics::cluster().busPublishFailures, metrics::Published::Delivery).add();
    if (!failing_.exchange(true))
      Log("cluster: publish to {{s}} failed: {{e}}; later failures are not logged until one succeeds", "s", m.subject,
          "e", st.error());
  } else if (failing_.load(std::memory_order_relaxed) && failing_.exchange(false)) {
    Log("cluster: publishing to NATS again");
  }
}

void NatsBus::drain(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint64_t target = queued_.load();
  while (published_.load(std::memory_order_acquire) < target && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void NatsBus::subscribeLocked(const std::string& channel) {
  if (followed_.contains(channel)) return;
  auto sub = client_.subscribe(subjectOf(channel), [this, channel](const nats::Received& m) {
    receiver_(channel, std::make_shared<const std::string>(m.data()), audienceOf(m));
  });
  if (!sub) {
    Log("cluster: subscribe to {{c}} failed: {{e}}", "c", channel, "e", sub.error());
    return;
  }
  followed_.emplace(channel, std::move(*sub));
}

void NatsBus::follow(const std::string& channel) {
  std::lock_guard lk(mu_);
  if (!wanted_.insert(channel).second) return;
  if (!all_) subscribeLocked(channel);
}

void NatsBus::unfollow(const std::string& channel) {
  std::unique_ptr<nats::Subscription> sub;
  {
    std::lock_guard lk(mu_);
    wanted_.erase(channel);
    auto it = followed_.find(channel);
    if (it == followed_.end()) return;
    sub = std::move(it->second);
    followed_.erase(it);
  }
}

void NatsBus::followAll(bool all) {
  std::unique_ptr<nats::Subscription> gone;
  std::unordered_map<std::string, std::unique_ptr<nats::Subscription>> goneEach;
  std::lock_guard lk(mu_);
  if (all == static_cast<bool>(all_)) return;
  if (all) {
    auto sub = client_.subscribe(prefix_ + "*", [this](const nats::Received& m) {
      std::string_view subject = m.subject();
      if (!subject.starts_with(prefix_)) return;
      auto channel = channelFromToken(subject.substr(prefix_.size()));
      if (!channel) return;
      receiver_(*channel, std::make_shared<const std::string>(m.data()), audienceOf(m));
    });
    if (!sub) {
      Log("cluster: subscribe to every channel failed: {{e}}", "e", sub.error());
      return;
    }
    all_ = std::move(*sub);
    // Each channel's own subscription would deliver everything a second time.
    goneEach.swap(followed_);
  } else {
    // The channels' own subscriptions go out before the one for all is dropped: for a moment a
    // delivery may come twice, but none is lost.
    for (const auto& channel : wanted_) subscribeLocked(channel);
    gone = std::move(all_);
  }
}

}  // namespace halyx::cluster
