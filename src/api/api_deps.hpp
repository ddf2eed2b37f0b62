// What the HTTP endpoints work with, handed over by the components' wiring before the routes are
// registered. Any of them may be null: the endpoints that need it answer "not initialized".
#pragma once

#include <cstdint>

namespace halyx {
namespace auth {
class Adapter;
}
namespace storage {
class ChannelIndex;
class SessionContents;
class MessageIndex;
class SessionIndex;
class Uploads;
}  // namespace storage

namespace api {

struct Deps {
  storage::SessionIndex* sessions = nullptr;
  storage::ChannelIndex* channels = nullptr;
  storage::MessageIndex* messages = nullptr;
  storage::SessionContents* contents = nullptr;
  storage::Uploads* uploads = nullptr;
  const auth::Adapter* adapter = nullptr;
  // The largest request body the sign-in proxy forwards: sign-in forms are small.
  uint64_t proxyBodyBytes = 1 << 20;
};

}  // namespace api
}  // namespace halyx
