// What the hub hands every routed envelope to for recording. The recorder works in the
// background on its own copy: OnMessage only queues and returns at once, never waiting.
#pragma once

#include <functional>
#include <string>

#include "protocol/envelope.hpp"

namespace halyx::secretary {

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Queues the envelope. False when the queue of its session is now full: the sender should
  // hand over nothing more until WhenRoom calls back. `recorded`, when given, is called once the
  // envelope is written (or its writing failed and was logged), from the recorder's thread; at
  // once when nothing is recorded for it.
  virtual bool OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded = {}) = 0;
  // Calls `ready` once the queue of the session has room: at once, or later from another thread.
  virtual void WhenRoom(const std::string& channel, const std::string& sessionID, std::function<void()> ready) = 0;
};

}  // namespace halyx::secretary
