/*
 * Turns an envelope into JSON text and back, and finds the payload in the written text without
 * parsing it. encodedPayload depends on the exact member order and compact punctuation that
 * writeEnvelope produces, so the two must change together. decodeEnvelope looks members up by name
 * and does not depend on their order.
 */
#include "protocol/envelope.hpp"

#include <boost/json/parse.hpp>

#include "platform/json_read.hpp"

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

EncodedPayload encodedPayload(std::string_view envelope) {
  constexpr std::string_view kStart = ",\"payload\":{\"type\":\"";
  constexpr std::string_view kData = "\",\"data\":";
  constexpr std::string_view kEnd = "}}";
  // The first match is the envelope's own payload, because `data`, which may hold a similar
  // member, comes after it. Text ending in ,"payload":{"type":"chat","data":{"a":1}}} yields chat
  // and {"a":1}: only the last two braces are cut off. Both views point into `envelope`, which
  // must outlive them.
  size_t start = envelope.find(kStart);
  if (start == std::string_view::npos) return {};
  start += kStart.size();
  size_t data = envelope.find(kData, start);
  if (data == std::string_view::npos || !envelope.ends_with(kEnd)) return {};
  size_t from = data + kData.size();
  size_t to = envelope.size() - kEnd.size();
  if (from >= to) return {};
  return {envelope.substr(start, data - start), envelope.substr(from, to - from)};
}

Result<EnvelopeMessage> decodeEnvelope(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  // Each level of nesting takes at least one character, so this limit cannot refuse valid text.
  options.max_depth = text.size();  // the data may nest as deeply as the client sent it
  boost::json::value v = boost::json::parse(text, ec, {}, options);
  const auto* o = v.if_object();
  if (ec || !o) return fail("not an envelope: " + (ec ? ec.message() : std::string("not an object")));
  const auto* payload = o->if_contains("payload");
  if (!payload || !payload->is_object()) return fail("not an envelope: no payload");
  EnvelopeMessage e;
  e.id = json::textMember(*o, "id");
  e.channel = json::textMember(*o, "channel");
  e.sessionID = json::textMember(*o, "session_id");
  e.from = json::textMember(*o, "from");
  e.fromUsername = json::textMember(*o, "from_username");
  // A null, missing or empty list all give an empty `to`, and entries that are not strings are
  // skipped.
  if (const auto* to = o->if_contains("to"); to && to->is_array())
    for (const auto& t : to->get_array())
      if (t.is_string()) e.to.emplace_back(t.get_string());
  e.unixMillis = json::integerMember(*o, "unix_millis");
  e.payload.type = json::textMember(payload->get_object(), "type");
  // Without `data` the value stays JSON null.
  if (const auto* data = payload->get_object().if_contains("data")) e.payload.data = *data;
  if (e.id.empty() || e.channel.empty()) return fail("not an envelope: no id or channel");
  return e;
}

}  // namespace halyx::protocol
