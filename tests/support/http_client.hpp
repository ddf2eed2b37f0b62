// Test support: plain HTTP exchanges over a socket, so tests can also send malformed requests.
#pragma once

#include <chrono>
#include <string>

namespace halyx::testing {

// Sends the bytes to 127.0.0.1:port and returns everything read until the server closes the
// connection or the timeout passes.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A request with "Connection: close"; returns the whole response.
std::string httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "");

// Waits until something accepts connections on the port.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The status code of a raw response ("HTTP/1.1 200 OK..." gives 200), or 0.
int statusOf(const std::string& response);
// The body of a raw response (after the blank line).
std::string bodyOf(const std::string& response);

}  // namespace halyx::testing
