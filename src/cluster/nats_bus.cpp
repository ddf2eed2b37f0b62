#include "cluster/nats_bus.hpp"

#include <boost/json.hpp>

#include "cluster/names.hpp"
#include "foundation/logger/log.hpp"

namespace halyx::cluster {

namespace bj = boost::json;

namespace {

constexpr const char* kToHeader = "Halyx-To";          // a JSON array of member ids
constexpr const char* kAgentsHeader = "Halyx-Agents";  // "1": only agents receive it
constexpr const char* kHubHeader = "Halyx-Hub";        // "1": no member receives it

Audience audienceOf(const nats::Received& m) {
  Audience a;
  a.agentsOnly = m.header(kAgentsHeader) == std::optional<std::string_view>("1");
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
    : client_(client), prefix_("halyx." + clusterName + ".ch."), receiver_(std::move(receiver)) {}

std::string NatsBus::subjectOf(const std::string& channel) const { return prefix_ + channelToken(channel); }

void NatsBus::publish(const std::string& channel, const std::string& text, const Audience& audience) {
  nats::Headers headers;
  if (!audience.to.empty()) {
    bj::array to;
    for (const auto& id : audience.to) to.emplace_back(id);
    headers.emplace_back(kToHeader, bj::serialize(to));
  }
  if (audience.agentsOnly) headers.emplace_back(kAgentsHeader, "1");
  if (audience.hubOnly) headers.emplace_back(kHubHeader, "1");
  // During an outage every message fails once the client's reconnect buffer is full: said once.
  if (auto st = client_.publish(subjectOf(channel), text, headers); !st) {
    if (!failing_.exchange(true))
      Log("cluster: publish to {{c}} failed: {{e}}; later failures are not logged until one succeeds", "c", channel, "e",
          st.error());
  } else if (failing_.load(std::memory_order_relaxed) && failing_.exchange(false)) {
    Log("cluster: publishing to NATS again");
  }
}

void NatsBus::follow(const std::string& channel) {
  std::lock_guard lk(mu_);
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

void NatsBus::unfollow(const std::string& channel) {
  std::unique_ptr<nats::Subscription> sub;
  {
    std::lock_guard lk(mu_);
    auto it = followed_.find(channel);
    if (it == followed_.end()) return;
    sub = std::move(it->second);
    followed_.erase(it);
  }
}

}  // namespace halyx::cluster
