// How the secretary reaches the agents of a channel (its history-update notifications).
#pragma once

#include "protocol/envelope.hpp"
#include "secretary/secretary.hpp"
#include "hub/delivery.hpp"

namespace halyx {

class RouterWrapper : public secretary::Notifier {
 public:
  explicit RouterWrapper(Delivery& delivery) : delivery_(delivery) {}
  // Sends the envelope, encoded once, to every live agent member of its channel.
  void NotifyAgents(const protocol::EnvelopeMessage& msg) override { delivery_.notifyAgents(msg); }

 private:
  Delivery& delivery_;
};

}  // namespace halyx
