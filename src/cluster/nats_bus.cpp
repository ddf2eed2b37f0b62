#include "cluster/nats_bus.hpp"

#include "cluster/delivery_pack.hpp"
#include "cluster/names.hpp"
#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/thread_name.hpp"

namespace halyx::cluster {

namespace {

constexpr const char* kToHeader = "Halyx-To";          // a JSON array of member ids
constexpr const char* kAgentsHeader = "Halyx-Agents";  // "1": only agents receive it
// The session a delivery belongs to; a node that does not know it delivers to every member.
constexpr const char* kSessionHeader = "Halyx-Session";
constexpr const char* kHubHeader = "Halyx-Hub";        // "1": no member receives it
constexpr size_t kBatch = 256;                         // deliveries taken off the queue at once
// Woken by a delivery, and after a round that published something, the publisher thread lets
// the queue fill this long before its next round instead of sleeping until the next delivery
// wakes it: woken for each delivery, it took the core from the I/O thread once per delivery (two
// context switches). A millisecond, as long as the client holds what it is given before writing
// it out, cut three nodes' CPU per delivery by a fifth against 250 µs, for 0.25 ms more at p50.
constexpr auto kGather = std::chrono::milliseconds(1);

Audience audienceOf(const nats::Received& m) {
  Audience a;
  a.agentsOnly = m.header(kAgentsHeader) == std::optional<std::string_view>("1");
  if (auto session = m.header(kSessionHeader)) a.session = *session;
  a.hubOnly = m.header(kHubHeader) == std::optional<std::string_view>("1");
  if (auto to = m.header(kToHeader)) a.to = decodeRecipients(*to);
  return a;
}

nats::Headers headersOf(const Audience& audience) {
  nats::Headers headers;
  if (!audience.to.empty()) headers.emplace_back(kToHeader, encodeRecipients(audience.to));
  if (audience.agentsOnly) headers.emplace_back(kAgentsHeader, "1");
  if (!audience.session.empty()) headers.emplace_back(kSessionHeader, audience.session);
  if (audience.hubOnly) headers.emplace_back(kHubHeader, "1");
  return headers;
}

}  // namespace

NatsBus::NatsBus(nats::Client& client, const std::string& clusterName, Receiver receiver,
                 std::function<bool()> packsRead)
    : client_(client),
      prefix_("halyx." + clusterName + ".ch."),
      receiver_(std::move(receiver)),
      packsRead_(std::move(packsRead)) {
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
  auto* m = new Outgoing{channel, text, audience};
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
      publishBatch(batch, n);
      for (size_t i = 0; i < n; ++i) delete batch[i];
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
    // Woken by the first delivery of a burst (an agent's streamed pieces come together): the rest
    // of it is let in before the round, to go out with it.
    if (!stopping_) std::this_thread::sleep_for(kGather);
  }
}

void NatsBus::publishBatch(Outgoing* const* batch, size_t n) {
  bool packing = false, asked = false;
  for (size_t i = 0; i < n;) {
    const Outgoing& first = *batch[i];
    size_t end = i + 1, bytes = first.text.size();
    while (end < n && batch[end]->channel == first.channel && bytes + batch[end]->text.size() <= kPackBytes) {
      bytes += batch[end]->text.size();
      ++end;
    }
    if (end - i > 1 && !asked) {
      asked = true;
      packing = packsRead_ && packsRead_();
    }
    std::string subject = subjectOf(first.channel);
    if (end - i == 1 || !packing) {
      sent(client_.publish(subject, first.text, headersOf(first.audience)), subject);
      ++i;
      continue;
    }
    std::string pack;
    pack.reserve(bytes + 32 * (end - i));
    for (size_t k = i; k < end; ++k) appendToPack(pack, batch[k]->text, batch[k]->audience);
    sent(client_.publish(subject, pack, {{kPackHeader, std::string(kPackForm)}}), subject);
    i = end;
  }
}

void NatsBus::received(const std::string& channel, const nats::Received& m) {
  auto form = m.header(kPackHeader);
  if (!form) {
    receiver_(channel, std::make_shared<const std::string>(m.data()), audienceOf(m));
    return;
  }
  bool read = *form == kPackForm && unpack(m.data(), [&](std::string_view text, Audience audience) {
    receiver_(channel, std::make_shared<const std::string>(text), std::move(audience));
  });
  if (!read && !unreadable_.exchange(true))
    Log("cluster: a pack of deliveries in {{c}} (form {{f}}) could not be read; what could not be read is dropped, and later ones are not logged",
        "c", channel, "f", *form);
}

void NatsBus::sent(const Status& st, const std::string& subject) {
  // During an outage every message fails once the client's reconnect buffer is full: said once.
  if (!st) {
    metrics::of(metrics::cluster().busPublishFailures, metrics::Published::Delivery).add();
    if (!failing_.exchange(true))
      Log("cluster: publish to {{s}} failed: {{e}}; later failures are not logged until one succeeds", "s", subject,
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
  auto sub = client_.subscribe(subjectOf(channel), [this, channel](const nats::Received& m) { received(channel, m); });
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
      received(*channel, m);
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
