#include "protocol/envelope.hpp"

namespace halyx::protocol {

void writeEnvelope(json::Writer& w, const EnvelopeMessage& e, bool emptyToAsList) {
  w.beginObject().member("id", e.id).member("channel", e.channel);
  if (!e.sessionID.empty()) w.member("session_id", e.sessionID);
  w.member("from", e.from).member("from_username", e.fromUsername).key("to");
  if (e.to.empty() && !emptyToAsList) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& t : e.to) w.string(t);
    w.endArray();
  }
  w.memberInt("unix_millis", e.unixMillis);
  w.key("payload").beginObject().member("type", e.payload.type).key("data").value(e.payload.data).endObject();
  w.endObject();
}

std::string encodeEnvelope(const EnvelopeMessage& e, bool emptyToAsList) {
  json::Writer w;
  writeEnvelope(w, e, emptyToAsList);
  return w.take();
}

}  // namespace halyx::protocol
