// Test support: plain HTTP exchanges over a socket, so tests can also send malformed requests.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace halyx::testing {

// Sends the bytes to 127.0.0.1:port and returns everything read until the server closes the
// connection or the timeout passes.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A request with "Connection: close"; returns the whole response.
std::string httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "");

// A parsed response: status, headers (names lower-cased, in order) and body.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the header ("" when absent); `name` in lower case.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
};
// Sends a request with the headers ("Name: value") and body, "Connection: close" and a
// Content-Length added, and parses the response (a body framed by Content-Length or the close).
HttpReply fetch(int port, const std::string& method, const std::string& target,
                const std::vector<std::string>& headers = {}, const std::string& body = "");
// Parses a raw response as fetch does.
HttpReply parseReply(const std::string& raw);

// Waits until something accepts connections on the port.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// A TCP connection to 127.0.0.1:port, or -1.
int connectTo(int port);

// The status code of a raw response ("HTTP/1.1 200 OK..." gives 200), or 0.
int statusOf(const std::string& response);
// The body of a raw response (after the blank line).
std::string bodyOf(const std::string& response);

}  // namespace halyx::testing
