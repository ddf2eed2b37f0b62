/*
 * Turns deliveries into length-prefixed records laid end to end in one string, and reads them
 * back. Appending needs no look at what the pack already holds, as the byte counts in each header
 * line tell the reader where a record ends, so texts may contain spaces or newlines unescaped.
 */
#include "cluster/delivery_pack.hpp"

#include <charconv>

#include <boost/json.hpp>

namespace halyx::cluster {

namespace bj = boost::json;

namespace {

constexpr unsigned kAgentsOnly = 1, kHubOnly = 2;

// Reads a decimal number and the one separator after it.
bool number(std::string_view& in, size_t& out, char separator) {
  auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), out);
  // A number that runs to the end of the input is refused, as is one too large for size_t; `in`
  // then stays unmoved.
  if (ec != std::errc() || end == in.data() + in.size() || *end != separator) return false;
  in.remove_prefix(static_cast<size_t>(end - in.data()) + 1);
  return true;
}

}  // namespace

std::string encodeRecipients(const std::vector<std::string>& to) {
  bj::array ids;
  for (const auto& id : to) ids.emplace_back(id);
  return bj::serialize(ids);
}

std::vector<std::string> decodeRecipients(std::string_view json) {
  std::vector<std::string> to;
  boost::system::error_code ec;
  bj::value v = bj::parse(json, ec);
  if (!ec && v.is_array())
    for (const auto& id : v.as_array())
      if (id.is_string()) to.emplace_back(id.as_string());
  return to;
}

void appendToPack(std::string& pack, std::string_view text, const Audience& audience) {
  std::string to = audience.to.empty() ? std::string() : encodeRecipients(audience.to);
  unsigned flags = (audience.agentsOnly ? kAgentsOnly : 0) | (audience.hubOnly ? kHubOnly : 0);
  // Recipients ["a1"], agents only, no session and text "hi" give "1 6 0 2\n[\"a1\"]hi".
  pack += std::to_string(flags);
  pack += ' ';
  pack += std::to_string(to.size());
  pack += ' ';
  pack += std::to_string(audience.session.size());
  pack += ' ';
  pack += std::to_string(text.size());
  pack += '\n';
  pack += to;
  pack += audience.session;
  pack += text;
}

bool unpack(std::string_view pack, const std::function<void(std::string_view text, Audience audience)>& each) {
  while (!pack.empty()) {
    size_t flags = 0, to = 0, session = 0, text = 0;
    if (!number(pack, flags, ' ') || !number(pack, to, ' ') || !number(pack, session, ' ') ||
        !number(pack, text, '\n'))
      return false;
    // Subtracting what is already accounted for, rather than summing the three sizes, keeps huge
    // counts from wrapping around.
    if (to > pack.size() || session > pack.size() - to || text > pack.size() - to - session) return false;
    Audience audience;
    audience.agentsOnly = flags & kAgentsOnly;
    audience.hubOnly = flags & kHubOnly;
    if (to > 0) audience.to = decodeRecipients(pack.substr(0, to));
    audience.session = std::string(pack.substr(to, session));
    // The text is a view into the caller's buffer, while recipients and session are copies.
    each(pack.substr(to + session, text), std::move(audience));
    pack.remove_prefix(to + session + text);
  }
  return true;
}

}  // namespace halyx::cluster
