// Reading one request's body after its headers: bounded by the route's limit, held to a minimum
// average rate, and kept in a temporary file instead of memory when the route asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/error.hpp"
#include "platform/http/body_spool.hpp"
#include "platform/http/http_context.hpp"

namespace halyx::http {

struct BodyLimits {
  uint64_t maxBytes = 0;    // larger bodies are cut off (tooLarge)
  uint64_t spoolAbove = 0;  // bodies above this go to a file in spoolDir; 0: always memory
  std::string spoolDir;
  // Each window after the headers must bring at least this many bytes per second on average.
  uint64_t minBytesPerSecond = 0;
  std::chrono::seconds rateWindow{30};
};

struct BodyRead {
  Request request;                  // the headers, and the body when it is in memory
  std::optional<BodySpool> spool;   // the body, when it went to a file
  bool tooLarge = false;            // the body passed maxBytes; what was read is dropped
  boost::system::error_code ec;     // the client broke off, sent a malformed body, or was too slow
  std::optional<Error> spoolError;  // the temporary file could not be written
};

// Reads the body of the request whose headers `head` holds (the parser's state moves out of it).
// A spooled body is written to its file on `fileWork`, never on the calling I/O thread.
boost::asio::awaitable<BodyRead> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          bhttp::request_parser<bhttp::empty_body>& head, const BodyLimits& limits,
                                          boost::asio::thread_pool& fileWork);

}  // namespace halyx::http
