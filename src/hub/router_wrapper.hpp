// How the secretary reaches the agents of a channel (its history-update notifications).
#pragma once

#include "protocol/envelope.hpp"
#include "secretary/secretary.hpp"
#include "hub/hub.hpp"

namespace halyx {

class RouterWrapper : public secretary::Notifier {
 public:
  explicit RouterWrapper(Hub& hub) : hub_(hub) {}
  // Sends the envelope, encoded once, to every live agent member of its channel.
  void NotifyAgents(const protocol::EnvelopeMessage& msg) override { hub_.notifyAgents(msg); }

 private:
  Hub& hub_;
};

}  // namespace halyx
