#include "protocol/inbound.hpp"

#include <boost/json.hpp>

namespace halyx::protocol {

namespace bj = boost::json;

bool hasText(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string();
}

std::string withHash(std::string name) {
  if (!name.empty() && name[0] != '#') name.insert(0, 1, '#');
  return name;
}

Inbound classify(std::string_view text) {
  Inbound in;
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !(v.is_object() || v.is_null())) return in;
  if (v.is_object()) in.body = std::move(v.get_object());
  std::string type = textMember(in.body, "type");
  if (type == "join") {
    in.kind = Inbound::Kind::Join;
  } else if (type == "leave") {
    in.kind = Inbound::Kind::Leave;
  } else {
    auto* payload = in.body.if_contains("payload");
    std::string payloadType = payload && payload->is_object() ? textMember(payload->get_object(), "type") : "";
    in.kind = payloadType == "chat"              ? Inbound::Kind::Chat
              : payloadType == "request_history" ? Inbound::Kind::RequestHistory
                                                 : Inbound::Kind::Route;
  }
  return in;
}

}  // namespace halyx::protocol
