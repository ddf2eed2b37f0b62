#include "cluster/dedupe_recorder.hpp"

namespace halyx::cluster {

secretary::Repeats DedupeRecorder::repeatsOf(const StreamDelivery& how) {
  // Delivered again: whoever had it first may have written it and not acknowledged it.
  if (how.deliveries > 1) return secretary::Repeats::Likely;
  // Of the backlog of a holder that may have written it, the same.
  if (how.fromBacklog && how.before == EarlierHolder::MayHaveWritten) return secretary::Repeats::Likely;
  // Otherwise only a stream server that forgot acknowledgements delivers what was recorded whole.
  return secretary::Repeats::Possible;
}

bool DedupeRecorder::OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded) {
  return secretary_.OnMessage(msg, std::move(recorded), secretary::Repeats::None);
}

bool DedupeRecorder::OnMessage(const protocol::EnvelopeMessage& msg, std::function<void()> recorded,
                               const StreamDelivery& how) {
  return secretary_.OnMessage(msg, std::move(recorded), repeatsOf(how));
}

void DedupeRecorder::WhenRoom(const std::string& channel, const std::string& sessionID, std::function<void()> ready) {
  secretary_.WhenRoom(channel, sessionID, std::move(ready));
}

}  // namespace halyx::cluster
