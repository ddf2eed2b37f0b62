// Where a session file's messages end, found from the file's last bytes, and the bytes that
// append messages there: what the file then holds is exactly what encoding the whole document
// would give, so an append costs the new messages, not the file.
//
// The layout makes this safe to find from the end: strings never hold a raw line feed, so a line
// of two spaces and a quote is a member of the document itself, and one of four spaces and a
// brace begins a message of the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "foundation/llm/message.hpp"

namespace halyx::storage {

struct MessagesEnd {
  int64_t offset = 0;  // where the last message ends (or, with none, right after the list's '[')
  bool empty = true;   // the list has no message
  std::string after;   // what follows the list's ']' to the end of the file
};

// Finds the end of the messages in the last bytes of a file of `fileSize` bytes. None when the
// bytes do not show it (too few of them, or not a file this layout wrote).
std::optional<MessagesEnd> findMessagesEnd(std::string_view lastBytes, int64_t fileSize);

// The bytes to write at `end.offset` to append the messages: what ends the list and the file
// after them included. `newOffset` receives where the last of them ends.
std::string appendedBytes(const MessagesEnd& end, const std::vector<const llm::Message*>& messages,
                          int64_t* newOffset);

// The last messages before `end` (at most `count`, reading back at most `maxBytes`), oldest
// first, read through `fd`.
Result<std::vector<llm::Message>> lastMessages(int fd, const MessagesEnd& end, size_t count, size_t maxBytes);

}  // namespace halyx::storage
