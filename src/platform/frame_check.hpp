// Watches the frames a client sends, as their bytes pass on to the WebSocket, for the few faults
// the WebSocket layer lets through: a 64-bit length with its top bit set (it waits for that many
// bytes), a close code above 4999 (it echoes it) and a close reason that is not UTF-8 (it answers
// with a protocol error, where the reason is text that is not UTF-8). Every other fault is left
// to the WebSocket, which answers it as RFC 6455 asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/system/error_code.hpp>

namespace halyx::platform {

class ClientFrameCheck {
 public:
  struct Fault {
    uint16_t closeCode;             // what the close frame sent back carries
    boost::system::error_code error;  // what the reader is told
  };

  // The next bytes from the client, in order; the first fault found in them, once.
  std::optional<Fault> feed(std::span<const uint8_t> bytes);

  // Data messages whose last frame has passed so far.
  uint64_t messagesEnded() const { return messagesEnded_; }
  // Whether the bytes fed so far end right after the last frame of a data message (or nothing was
  // fed yet): no frame is under way, and none came after that message.
  bool atMessageEnd() const { return atMessageEnd_; }

 private:
  std::optional<Fault> headerDone();
  std::optional<Fault> closePayloadDone();
  void frameDone();

  uint8_t header_[14] = {};  // 2 bytes, up to 8 of length, 4 of mask
  size_t headerHave_ = 0;
  uint64_t payloadLeft_ = 0;
  bool collectingClose_ = false;
  std::string closePayload_;
  uint8_t mask_[4] = {};
  bool done_ = false;  // a fault was reported or a close frame passed: nothing more is looked at
  bool endsMessage_ = false;  // the frame under way is the last of a data message
  bool atMessageEnd_ = true;
  uint64_t messagesEnded_ = 0;
};

}  // namespace halyx::platform
