/*
 * Follows the client's WebSocket frames as a small state machine that accepts bytes split at any
 * point. feed alternates between gathering a header and passing over the payload it announced;
 * headerDone turns a complete header into the state for that payload, and frameDone counts
 * finished data messages. Payload bytes are kept only for a close frame, whose code and reason
 * closePayloadDone unmasks and judges. After a fault or such a close frame, parsing stops for
 * good.
 */
#include "platform/frame_check.hpp"

#include <algorithm>

#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/text_forms.hpp"

namespace halyx::platform {
namespace {

namespace websocket = boost::beast::websocket;

constexpr uint8_t kCloseOpcode = 0x8;

// Bytes of the header once its first two are known: the length field's extension and the mask.
size_t headerBytes(const uint8_t* h) {
  // A second byte of 0xfe (masked, length 126) gives 2 + 2 + 4 = 8; 0xff gives 2 + 8 + 4 = 14, the
  // full size of header_.
  size_t n = 2;
  uint8_t len = h[1] & 0x7f;
  if (len == 126) n += 2;
  if (len == 127) n += 8;
  if (h[1] & 0x80) n += 4;
  return n;
}

bool isUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = text::decodeRune(s, i);
    if (r.cp < 0) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

}  // namespace

std::optional<ClientFrameCheck::Fault> ClientFrameCheck::feed(std::span<const uint8_t> bytes) {
  // Needed besides the reset in the loop: once done_ is set the loop no longer runs, yet further
  // bytes still mean the input does not end at a message.
  if (!bytes.empty()) atMessageEnd_ = false;
  while (!bytes.empty() && !done_) {
    atMessageEnd_ = false;
    if (payloadLeft_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, bytes.size()));
      if (collectingClose_) closePayload_.append(reinterpret_cast<const char*>(bytes.data()), take);
      payloadLeft_ -= take;
      bytes = bytes.subspan(take);
      if (payloadLeft_ == 0) frameDone();
      if (payloadLeft_ == 0 && collectingClose_)
        if (auto fault = closePayloadDone()) return fault;
      continue;
    }
    // The header's full size is known only after two bytes, so it is gathered in two steps, and
    // neither takes bytes of the payload.
    size_t need = headerHave_ < 2 ? 2 : headerBytes(header_);
    size_t take = std::min(need - headerHave_, bytes.size());
    std::copy_n(bytes.data(), take, header_ + headerHave_);
    headerHave_ += take;
    bytes = bytes.subspan(take);
    if (headerHave_ >= 2 && headerHave_ == headerBytes(header_))
      if (auto fault = headerDone()) return fault;
  }
  return std::nullopt;
}

std::optional<ClientFrameCheck::Fault> ClientFrameCheck::headerDone() {
  size_t size = headerHave_;
  headerHave_ = 0;
  uint64_t len = header_[1] & 0x7f;
  if (len == 126) len = (uint64_t{header_[2]} << 8) | header_[3];
  if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | header_[2 + i];
    if (len >> 63) {
      done_ = true;
      return Fault{websocket::close_code::protocol_error, websocket::error::bad_size};
    }
  }
  payloadLeft_ = len;
  // Text, binary and continuation frames are data; the rest (opcodes 8 and up) are control frames.
  endsMessage_ = (header_[0] & 0x80) && (header_[0] & 0x08) == 0;
  // An empty frame never enters the payload branch of feed, so it has to be finished here.
  if (len == 0) frameDone();
  // A whole, masked close frame of a lawful size; any other close frame is the WebSocket's to refuse.
  bool fin = header_[0] & 0x80;
  bool masked = header_[1] & 0x80;
  collectingClose_ = (header_[0] & 0x0f) == kCloseOpcode && fin && masked && len <= 125;
  if (collectingClose_) {
    closePayload_.clear();
    // The mask is the header's last four bytes. Counting from the end also fits a short length
    // written in the longer form, where the mask does not start at byte 2.
    std::copy_n(header_ + size - 4, 4, mask_);
    if (len == 0) return closePayloadDone();
  }
  return std::nullopt;
}

void ClientFrameCheck::frameDone() {
  // Control frames may come between the fragments of a message, so they and unfinished fragments
  // leave the count alone.
  if (!endsMessage_) return;
  ++messagesEnded_;
  atMessageEnd_ = true;
}

std::optional<ClientFrameCheck::Fault> ClientFrameCheck::closePayloadDone() {
  collectingClose_ = false;
  done_ = true;  // the WebSocket reads nothing after a close frame
  // Without two bytes there is no close code to judge.
  if (closePayload_.size() < 2) return std::nullopt;
  for (size_t i = 0; i < closePayload_.size(); ++i) closePayload_[i] = static_cast<char>(closePayload_[i] ^ mask_[i % 4]);
  // The code is in network byte order: 0x03 0xe8 gives 1000.
  unsigned code = (static_cast<uint8_t>(closePayload_[0]) << 8) | static_cast<uint8_t>(closePayload_[1]);
  if (code > 4999) return Fault{websocket::close_code::protocol_error, websocket::error::bad_close_code};
  if (!isUtf8(std::string_view(closePayload_).substr(2)))
    return Fault{websocket::close_code::bad_payload, websocket::error::bad_close_payload};
  return std::nullopt;
}

}  // namespace halyx::platform
