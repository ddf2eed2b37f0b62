// The routed message: a channel, a session, the sender, the chosen recipients and a typed payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "platform/json_writer.hpp"

namespace halyx::protocol {

struct Payload {
  std::string type;  // "chat", "stop_stream", "request_history", ... or any other text
  boost::json::value data;
};

struct EnvelopeMessage {
  std::string id;
  std::string channel;
  std::string sessionID;  // left out of the JSON when empty
  std::string from;
  std::string fromUsername;
  std::vector<std::string> to;  // an empty list is written as null
  int64_t unixMillis = 0;
  Payload payload;
};

// Writes the envelope with its members in their fixed order; `emptyToAsList` writes an empty
// recipient list as [] instead of null (history-update notifications).
void writeEnvelope(json::Writer& w, const EnvelopeMessage& e, bool emptyToAsList = false);
std::string encodeEnvelope(const EnvelopeMessage& e, bool emptyToAsList = false);
// The payload type and the text of the payload's `data` in what encodeEnvelope wrote (both empty
// for any other text). Found without parsing: the payload is the envelope's last member and
// `data` the payload's, and no string the writer escaped can hold the markers searched for.
struct EncodedPayload {
  std::string_view type;  // as written, without its quotes
  std::string_view data;
};
EncodedPayload encodedPayload(std::string_view envelope);
// Reads back what encodeEnvelope wrote (how envelopes travel between processes).
Result<EnvelopeMessage> decodeEnvelope(std::string_view text);

}  // namespace halyx::protocol
