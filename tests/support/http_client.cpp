/*
 * Talks HTTP/1.1 to loopback over plain sockets. A request is built as text, sent by rawExchange
 * on a fresh connection, and answered by whatever arrives until the server closes, an error occurs
 * or the deadline passes. statusOf, bodyOf and parseReply then take that raw text apart. A failed
 * connection shows up as an empty response, hence status 0, rather than as an exception.
 */
#include "support/http_client.hpp"

#include <cctype>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace halyx::testing {
// The caller owns the returned descriptor and must close it.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // One deadline covers the whole exchange: each poll gets only the time left, so a server that
    // trickles bytes cannot prolong it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) or an error (negative) still returns what has been read so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string httpRequest(int port, const std::string& method, const std::string& target, const std::string& body) {
  // Connection: close makes the server end the exchange; on a connection kept open, rawExchange
  // would read until its timeout.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return rawExchange(port, req);
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

bool HttpReply::has(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return true;
  return false;
}

std::vector<std::string> HttpReply::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.push_back(v);
  return out;
}

HttpReply parseReply(const std::string& raw) {
  HttpReply r;
  r.status = statusOf(raw);
  size_t end = raw.find("\r\n\r\n");
  // Without a blank line, end is npos: the whole text counts as head and the body stays empty.
  std::string head = raw.substr(0, end);
  // line is the CRLF before the current field, so the status line is skipped: after "HTTP/1.1 200
  // OK" it is 15 and the first field starts at 17.
  size_t line = head.find("\r\n");
  while (line != std::string::npos) {
    size_t next = head.find("\r\n", line + 2);
    std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    if (auto colon = field.find(':'); colon != std::string::npos) {
      std::string name = field.substr(0, colon);
      // The cast matters because tolower is undefined for negative char values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(name, value);
    }
    line = next;
  }
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return r;
}

HttpReply fetch(int port, const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // An empty POST or PUT still states its length, 0, so the server need not guess whether a body
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parseReply(rawExchange(port, req));
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Each try is a real connection, so the server sees one that closes without sending anything.
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int statusOf(const std::string& response) {
  if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0) return 0;
  // "HTTP/1.1 " fills positions 0 to 8, so the code sits at 9 to 11, which is why 12 characters
  // are required above.
  return std::stoi(response.substr(9, 3));
}

std::string bodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

}  // namespace halyx::testing
