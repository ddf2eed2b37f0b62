// Test support: a WebSocket client that speaks raw frames on its own socket, for tests that send
// what a well-behaved client library never would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halyx::testing {

// One frame from the client: opcode, payload, FIN, mask and the reserved bits as given; the
// length in the shortest form unless `length` names another value to announce.
std::string frame(int opcode, const std::string& payload, bool fin = true, bool masked = true, int rsv = 0,
                  std::optional<uint64_t> length = std::nullopt);
// A close frame's payload: the code, then the reason.
std::string closePayload(int code, const std::string& reason = "");

class RawSocket {
 public:
  // Connects and upgrades at `target` (an agent key's by default).
  explicit RawSocket(int port, const std::string& target = "/ws?api_key=key-a");
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool upgraded() const { return upgraded_; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);

  struct Frame {
    int opcode;
    std::string payload;
  };
  // The next whole frame from the server, or none when the connection ends or stays silent.
  std::optional<Frame> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The close code the server sent (1005 for a close frame without one), skipping other frames;
  // none when no close frame came.
  std::optional<int> closeCode();

 private:
  bool readSome(std::string& into, std::chrono::milliseconds timeout);

  int fd_ = -1;
  bool upgraded_ = false;
  std::string buffer_;
};

// Whether the server ends the TCP connection on `fd` (end of stream or reset) within the time;
// whatever it sends before is read and dropped.
bool closedByServer(int fd, std::chrono::milliseconds timeout);

}  // namespace halyx::testing
