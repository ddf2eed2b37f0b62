#include "platform/wire_stream.hpp"

namespace halyx::platform {

size_t serverFrameHeader(uint8_t opcode, size_t payloadBytes, uint8_t (&out)[kMaxFrameHeaderBytes]) {
  out[0] = static_cast<uint8_t>(0x80 | opcode);  // FIN: every message is one frame
  if (payloadBytes < 126) {
    out[1] = static_cast<uint8_t>(payloadBytes);
    return 2;
  }
  if (payloadBytes < 65536) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payloadBytes >> 8);
    out[3] = static_cast<uint8_t>(payloadBytes);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(payloadBytes) >> (8 * (7 - i)));
  return kMaxFrameHeaderBytes;
}

void teardown(boost::beast::role_type role, WireStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer().socket(), ec);
}

}  // namespace halyx::platform
