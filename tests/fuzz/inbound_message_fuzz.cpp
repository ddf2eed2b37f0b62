// Any bytes as a WebSocket text message from a client: classifying it never crashes, and a
// message that is accepted is classified the same again once written back out, so no relay
// changes what a message is. What is accepted then goes through the router's validation (no
// session store, no moderator): a routed envelope names a safe channel the sender is in and a
// safe session, and the envelope the hub sends out reads back as the same kind of message with
// the same payload (its numbers as doubles), and reads back as the same envelope where nodes pass
// it on. Titles made from chat content stay whole characters.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/safe_name.hpp"
#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"
#include "protocol/envelope.hpp"
#include "protocol/inbound.hpp"
#include "router/router.hpp"
#include "storage/index.hpp"

// The router logs every message; records are of no interest here.
namespace halyx::logger {
void logValues(std::string_view, std::span<const LogValue>) {}
}  // namespace halyx::logger

// The router here has neither a session index nor a moderator, so it never asks the channel
// index anything; it stands in for the database, which stays out of this build, and aborts
// should that ever change.
namespace {
struct NoChannels final : halyx::storage::ChannelIndex {
  using Status = halyx::Status;
  template <class T>
  using Result = halyx::Result<T>;
  Status CreateChannel(const std::string&, const std::string&) override { std::abort(); }
  Status AddMember(const std::string&, const std::string&, const std::string&, const std::string&) override {
    std::abort();
  }
  Status AddMembers(const std::vector<NewMember>&) override { std::abort(); }
  Status RemoveMember(const std::string&, const std::string&) override { std::abort(); }
  Result<std::vector<halyx::storage::MemberInfo>> GetMembers(const std::string&) override { std::abort(); }
  Result<std::shared_ptr<const std::vector<halyx::storage::MemberInfo>>> SharedMembers(const std::string&) override {
    std::abort();
  }
  Result<bool> ChannelExists(const std::string&) override { std::abort(); }
  Result<std::optional<halyx::storage::ChannelInfo>> GetChannelByID(const std::string&) override { std::abort(); }
  Result<std::vector<halyx::storage::ChannelInfo>> GetUserChannels(const std::string&) override { std::abort(); }
};
}  // namespace
namespace halyx::moderator {
Result<RoutingDecision> Moderator::ProcessMessage(const protocol::EnvelopeMessage&, storage::ChannelIndex&) {
  std::abort();
}
}  // namespace halyx::moderator

namespace {

using namespace halyx;
namespace bj = boost::json;

void check(bool ok) {
  if (!ok) std::abort();
}

protocol::Inbound::Kind kindOfPayload(const std::string& type) {
  return type == "chat"                ? protocol::Inbound::Kind::Chat
         : type == "request_history"   ? protocol::Inbound::Kind::RequestHistory
         : type == "request_open_runs" ? protocol::Inbound::Kind::RequestOpenRuns
                                       : protocol::Inbound::Kind::Route;
}

double asDouble(const bj::value& v) {
  return v.is_int64() ? static_cast<double>(v.get_int64())
         : v.is_uint64() ? static_cast<double>(v.get_uint64())
                         : v.get_double();
}

// Boost.JSON 1.81 reads some long numbers a unit in the last place off, so a number written and
// read back may differ by that much: relatively, or, among the subnormal numbers, whose last
// place is large beside them, by a unit itself.
bool nearlyEqual(double a, double b) {
  return a == b || std::abs(a - b) <= std::abs(a) * 1e-15 || std::nextafter(a, b) == b ||
         std::nextafter(std::nextafter(a, b), b) == b;
}

// Whether `got` is `sent` once written and read back: the same tree, with every number a double.
// Walked without recursion, like the writer: nesting may be as deep as a message is long.
bool sameAsSent(const bj::value& got, const bj::value& sent) {
  std::vector<std::pair<const bj::value*, const bj::value*>> pending{{&got, &sent}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a->is_number() && b->is_number()) {
      if (!nearlyEqual(asDouble(*a), asDouble(*b))) return false;
    } else if (a->kind() != b->kind()) {
      return false;
    } else if (a->is_array()) {
      if (a->get_array().size() != b->get_array().size()) return false;
      for (size_t i = 0; i < a->get_array().size(); ++i) pending.emplace_back(&a->get_array()[i], &b->get_array()[i]);
    } else if (a->is_object()) {
      if (a->get_object().size() != b->get_object().size()) return false;
      for (const auto& kv : b->get_object()) {
        auto* member = a->get_object().if_contains(kv.key());
        if (!member) return false;
        pending.emplace_back(member, &kv.value());
      }
    } else if (*a != *b) {
      return false;
    }
  }
  return true;
}

void checkTitle(std::string_view content) {
  std::string title = router::generateTitleFromContent(content);
  size_t count = 0;
  for (size_t i = 0; i < title.size(); ++count) {
    text::Rune r = text::decodeRune(title, i);
    check(r.cp >= 0 && r.len > 0);
    i += static_cast<size_t>(r.len);
  }
  check(count <= 23);  // twenty characters and "..."
}

void route(const bj::object& body) {
  // Neither index nor moderator is used without a session index and a moderator.
  static NoChannels channels;
  static router::MessageRouter messageRouter(nullptr, channels, nullptr, nullptr);
  const router::SenderInfo sender{"p1", "Pat", {"#general", "#user_p1"}};
  auto routed = messageRouter.RouteMessage(body, sender);
  if (!routed) return;
  const protocol::EnvelopeMessage& e = routed->envelope;
  check(isSafePathComponent(e.channel) && isSafePathComponent(e.sessionID));
  check(sender.channels.contains(e.channel));
  check(!e.payload.type.empty());
  if (e.payload.type == "chat" && e.payload.data.is_object())
    if (auto* content = e.payload.data.get_object().if_contains("content"); content && content->is_string())
      checkTitle(content->get_string());

  protocol::Inbound out = protocol::classify(protocol::encodeEnvelope(e));
  check(out.kind == kindOfPayload(e.payload.type));
  check(protocol::textMember(out.body, "channel") == e.channel);
  auto* payload = out.body.if_contains("payload");
  check(payload && payload->is_object());
  auto* data = payload->get_object().if_contains("data");
  check(data && sameAsSent(*data, e.payload.data));

  // Between the nodes of a cluster the envelope travels as its encoding: read back, it is the
  // same envelope (its numbers the same doubles: -0 may come back as 0).
  auto back = protocol::decodeEnvelope(protocol::encodeEnvelope(e));
  check(back && back->id == e.id && back->channel == e.channel && back->sessionID == e.sessionID &&
        back->from == e.from && back->fromUsername == e.fromUsername && back->to == e.to &&
        back->unixMillis == e.unixMillis && back->payload.type == e.payload.type &&
        sameAsSent(back->payload.data, e.payload.data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)protocol::decodeEnvelope(text);  // what a node reads from the record stream: never a crash
  protocol::Inbound in = protocol::classify(text);
  if (in.kind == protocol::Inbound::Kind::Malformed) return 0;
  protocol::Inbound again = protocol::classify(bj::serialize(in.body));
  check(again.kind == in.kind && sameAsSent(again.body, in.body));
  if (in.kind != protocol::Inbound::Kind::Join && in.kind != protocol::Inbound::Kind::Leave) route(in.body);
  return 0;
}
