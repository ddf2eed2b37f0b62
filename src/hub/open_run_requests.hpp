// Open-run requests over the WebSocket: a member asks for the replies still streaming in one
// session and gets their pieces so far, to show them and go on with the live ones.
#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "hub/channel_registry.hpp"
#include "hub/connection.hpp"
#include "hub/open_runs.hpp"

namespace halyx {

class OpenRunRequests {
 public:
  OpenRunRequests(const ChannelRegistry& registry, const OpenRuns& runs) : registry_(registry), runs_(runs) {}

  // Answers the requesting connection alone; a request without a session or channel, or from a
  // non-member, gets no answer. Reads memory only: handled on the reader.
  void handle(const std::shared_ptr<Connection>& c, const boost::json::object& msg);

 private:
  const ChannelRegistry& registry_;
  const OpenRuns& runs_;
};

}  // namespace halyx
