// Which channel each session belongs to, so that a message naming another channel's session is
// refused: nobody adds to, counts in or stops a conversation they are not part of. A session
// never changes channel, so what is learnt is kept (up to a bound, then learnt again from the
// session store); an id no channel has yet becomes the channel's that uses it first.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace halyx::storage {
class SessionIndex;
}

namespace halyx::router {

class SessionOwners {
 public:
  // Without a session store only claims made in this process are known.
  explicit SessionOwners(storage::SessionIndex* store, size_t capacity = 200'000)
      : store_(store), capacity_(capacity) {}

  struct Admission {
    bool admitted = false;
    bool titled = false;  // the session is known to have a title already
  };
  // Whether a message in `channel` may name `sessionID`; an id nobody owns becomes channel's.
  // Also says what is known of its title, from the same look-up.
  Admission admit(const std::string& sessionID, const std::string& channel);
  // A session just created for `channel`.
  void created(const std::string& sessionID, const std::string& channel);
  // The session has a title: messages in it skip the title look-up from now on.
  void titled(const std::string& sessionID);

 private:
  storage::SessionIndex* store_;
  const size_t capacity_;
  std::shared_mutex m_;
  struct Owner {
    std::string channel;
    bool titled = false;
  };
  std::unordered_map<std::string, Owner> owners_;  // by session id
};

}  // namespace halyx::router
