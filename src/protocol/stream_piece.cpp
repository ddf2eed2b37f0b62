/*
 * Recognises pieces of a streamed reply and reads their position, both straight from the payload's
 * data and without keeping state.
 */
#include "protocol/stream_piece.hpp"

#include <cmath>

namespace halyx::protocol {

bool isStreamPiece(const boost::json::value& data) {
  const auto* o = data.if_object();
  const auto* status = o ? o->if_contains("status") : nullptr;
  if (!status || !status->is_string()) return false;
  std::string_view s = status->get_string();
  return s == "reply" || s == "reasoning";
}

// The number is handled by the type it was stored as: 3 and 3.0 both give 3, while 2.5 and
// 1000000000 give nullopt. An index that is present but null is not a missing one, so it gives
// nullopt rather than 0.
std::optional<int64_t> pieceIndex(const boost::json::value& data) {
  const auto* o = data.if_object();
  const auto* v = o ? o->if_contains("index") : nullptr;
  if (!v) return 0;
  if (const auto* n = v->if_int64()) {
    if (*n >= 0 && *n <= kLargestPieceIndex) return *n;
  } else if (const auto* u = v->if_uint64()) {
    if (*u <= static_cast<uint64_t>(kLargestPieceIndex)) return static_cast<int64_t>(*u);
  } else if (const auto* d = v->if_double()) {
    // Compared as doubles first: converting one out of range would be undefined.
    if (std::isfinite(*d) && *d >= 0 && *d <= static_cast<double>(kLargestPieceIndex) && std::floor(*d) == *d)
      return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace halyx::protocol
