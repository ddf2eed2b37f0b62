/*
 * Converts a participant kind to its text and back, reading unknown text as human.
 */
#include "hub/participant.hpp"

namespace halyx {

std::string_view kindText(ParticipantKind kind) { return kind == ParticipantKind::Agent ? "agent" : "human"; }

ParticipantKind participantKind(std::string_view text) {
  return text == "agent" ? ParticipantKind::Agent : ParticipantKind::Human;
}

}  // namespace halyx
