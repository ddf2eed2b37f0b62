// What makes a chat message one piece of a streamed reply, and the piece's position in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halyx::protocol {

// The largest position a piece may have: file names and counters stay exact well below it.
inline constexpr int64_t kLargestPieceIndex = 999'999'999;

// Whether a chat payload's data carries one piece of a streamed reply (status "reply" or "reasoning").
bool isStreamPiece(const boost::json::value& data);
// The piece's position: its "index", an integer from 0 to kLargestPieceIndex (a number with no
// fraction counts as one); a missing index is 0. Nullopt for anything else: a negative,
// fractional or too large number, a string, null.
std::optional<int64_t> pieceIndex(const boost::json::value& data);

}  // namespace halyx::protocol
