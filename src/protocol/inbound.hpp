// Classifying what a client sends: malformed, join, leave, chat, history or open-run request, or a
// routing request.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/json_read.hpp"

namespace halyx::protocol {

struct Inbound {
  enum class Kind { Malformed, Join, Leave, Chat, RequestHistory, RequestOpenRuns, Route };
  Kind kind = Kind::Malformed;
  boost::json::object body;  // the parsed object ("null" counts as an empty one)
};

Inbound classify(std::string_view text);

using json::textMember;
// A channel name as envelopes carry it: "#" put in front when missing; empty stays empty.
std::string withHash(std::string name);
// Whether the member is present and text.
bool hasText(const boost::json::object& o, std::string_view key);

}  // namespace halyx::protocol
