// Names on the NATS side: a channel becomes one subject token (any channel name does), and the
// cluster's and node's names are checked to be usable as subject tokens and key parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halyx::cluster {

// Base64url without padding: letters, digits, "-" and "_" only.
std::string channelToken(std::string_view channel);
std::optional<std::string> channelFromToken(std::string_view token);
// 1 to 64 of letters, digits, "-" and "_".
bool isPlainName(std::string_view name);

}  // namespace halyx::cluster
