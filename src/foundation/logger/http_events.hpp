// The HTTP listener's reports as log lines.
#pragma once

#include "platform/http/http_server.hpp"

namespace halyx::logger {

http::ServerEvents loggedHttpEvents();

}  // namespace halyx::logger
