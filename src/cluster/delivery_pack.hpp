// Several deliveries of one channel in one NATS message. Each delivery is a line of four
// decimal numbers, "<flags> <to bytes> <session bytes> <text bytes>\n" (flags: 1 only agents,
// 2 no member), then its recipients as a JSON array of member ids (no bytes: everyone), its
// session and its text. A message is a pack when it carries the pack header with the form's
// version; nodes of an earlier version do not read packs, so they are sent only where every
// node does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hub/cluster_link.hpp"

namespace halyx::cluster {

inline constexpr const char* kPackHeader = "Halyx-Pack";
inline constexpr std::string_view kPackForm = "1";

// Appends one delivery to the pack.
void appendToPack(std::string& pack, std::string_view text, const Audience& audience);
// Calls each(text, audience) for every delivery of the pack in order; false (after the ones
// before) when the rest cannot be read.
bool unpack(std::string_view pack, const std::function<void(std::string_view text, Audience audience)>& each);
// The recipients as they travel, a JSON array of member ids, and back.
std::string encodeRecipients(const std::vector<std::string>& to);
std::vector<std::string> decodeRecipients(std::string_view json);

}  // namespace halyx::cluster
