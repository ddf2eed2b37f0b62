// Which channel each session belongs to, so that a message naming another channel's session is
// refused: nobody adds to, counts in or stops a conversation they are not part of. A session
// never changes channel, so what is learnt is kept (up to a bound, then learnt again from the
// session store); an id no channel has yet becomes the channel's that uses it first.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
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
    bool titled = false;  // the session needs no title: it has one, or the store holds no such session
  };
  // Whether a message in `channel` may name `sessionID`; an id nobody owns becomes channel's.
  // Also says what is known of its title, from the same look-up.
  Admission admit(const std::string& sessionID, const std::string& channel);
  // Whether admitting `sessionID` is settled without the store: the session is known and, when
  // `needTitle`, needs no title either. Routing that is not settled so may wait on the store.
  bool settled(std::string_view sessionID, bool needTitle);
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
  // Looked up by a string_view too, without making a string of the id.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, Owner, IdHash, std::equal_to<>> owners_;  // by session id
};

}  // namespace halyx::router
