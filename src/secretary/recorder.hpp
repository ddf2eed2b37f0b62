// What the hub hands every routed envelope to for recording. The recorder works in the
// background on its own copy: OnMessage only queues and returns at once.
#pragma once

#include "protocol/envelope.hpp"

namespace halyx::secretary {

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void OnMessage(const protocol::EnvelopeMessage& msg) = 0;
};

}  // namespace halyx::secretary
