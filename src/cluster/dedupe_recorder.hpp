// The recorder in front of the secretary for what the record stream applies. A stream delivers
// an envelope again when its acknowledgement was lost (the stream's server restarted, or the
// node that had it stopped before recording it), and a partition taken over comes with what its
// last holder may have recorded already. From how an envelope came out of the stream, this
// decides what of it may be recorded already, so that the secretary leaves that out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/envelope.hpp"
#include "secretary/recorder.hpp"
#include "secretary/secretary.hpp"

namespace halyx::cluster {

// What the holder of a partition before this node may have left behind.
enum class EarlierHolder {
  // It gave the partition back once everything it was handed was recorded and acknowledged.
  GaveItBack,
  // It died, or it is this node before a restart or before its consumer was made again: it may
  // have written envelopes it never acknowledged.
  MayHaveWritten,
};

// How an envelope came out of the record stream.
struct StreamDelivery {
  uint64_t deliveries = 1;  // 1 the first time the stream delivers it
  bool fromBacklog = false;  // it was in the stream when this node took the partition
  EarlierHolder before = EarlierHolder::MayHaveWritten;
};

class DedupeRecorder final : public secretary::Recorder {
 public:
  explicit DedupeRecorder(secretary::Secretary& secretary) : secretary_(secretary) {}

  // An envelope handed over once, never to come again.
  bool OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded = {}) override;
  // An envelope read from the stream, which may have been recorded before.
  bool OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded, const StreamDelivery& how);
  void WhenRoom(const std::string& channel, const std::string& sessionID, std::function<void()> ready) override;

  // What the secretary is to look out for in an envelope that came out of the stream so.
  static secretary::Repeats repeatsOf(const StreamDelivery& how);

 private:
  secretary::Secretary& secretary_;
};

}  // namespace halyx::cluster
