// The socket-free face of a client: its id and kind. The hub's connections are participants; the
// channel registry keeps participants, so it can be used and tested without a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/channel_scope.hpp"

namespace halyx {

class AgentPool;

// A signed-in person or an agent program. The wire and the logs say "human" and "agent".
enum class ParticipantKind : uint8_t { Human, Agent };
std::string_view kindText(ParticipantKind kind);
// "agent" is an agent; anything else a person.
ParticipantKind participantKind(std::string_view text);

class Participant {
 public:
  Participant(std::string id, ParticipantKind k) : participantID(std::move(id)), kind(k) {}
  virtual ~Participant() = default;
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  bool isAgent() const { return kind == ParticipantKind::Agent; }

  const std::string participantID;
  const ParticipantKind kind;
  // Set before the participant is registered, never changed afterwards. An agent's key decides
  // where it may join and be pulled into, and may give it a name that no join request changes.
  ChannelScope scope;
  bool nameFixed = false;
  // The pool of its key's connections when the key is pooled: messages of a session reach only
  // the member serving it.
  std::shared_ptr<AgentPool> pool;
};

}  // namespace halyx
