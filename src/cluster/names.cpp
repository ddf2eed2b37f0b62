/*
 * Converts channel names to base64url tokens and back by swapping the two characters that differ
 * from standard base64 and dropping or restoring the padding, and checks plain names byte by byte.
 */
#include "cluster/names.hpp"

#include <boost/beast/core/detail/base64.hpp>

namespace halyx::cluster {

namespace b64 = boost::beast::detail::base64;

// "#a" encodes to "I2E=" and becomes "I2E"; an empty name gives an empty token.
std::string channelToken(std::string_view channel) {
  std::string out(b64::encoded_size(channel.size()), '\0');
  out.resize(b64::encode(out.data(), channel.data(), channel.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> channelFromToken(std::string_view token) {
  std::string standard(token);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // One character left over carries six bits, too few for a byte.
  if (standard.size() % 4 == 1) return std::nullopt;
  size_t length = standard.size();
  standard.append((4 - length % 4) % 4, '=');  // the decoder reads a last partial group only when padded
  std::string out(b64::decoded_size(standard.size()), '\0');
  auto [written, read] = b64::decode(out.data(), standard.data(), standard.size());
  // Padding is not counted as read, so a good token is read to its unpadded length.
  if (read != length) return std::nullopt;  // a byte outside the alphabet
  out.resize(written);
  return out;
}

bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '_')
      return false;
  return true;
}

}  // namespace halyx::cluster
