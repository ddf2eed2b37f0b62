// Test support: a blocking WebSocket client that records what it receives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halyx::testing {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port<target> with extra request headers ("Name: value"). With
  // `reading` false the client never reads: it answers no ping and lets the server's writes pile up.
  static std::unique_ptr<WsClient> connect(int port, const std::string& target,
                                           const std::vector<std::string>& headers = {}, std::string* failure = nullptr,
                                           bool reading = true);
  ~WsClient();

  void send(const std::string& text);
  // The next text message, or nullopt when none arrives in time or the connection ended.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for a message containing the text; returns it or nullopt.
  std::optional<std::string> receiveContaining(const std::string& text,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether no message arrives within the time.
  bool silentFor(std::chrono::milliseconds time);
  // Sends a normal close.
  void close();
  // The close code and reason the server sent, once the connection ended.
  std::optional<std::pair<int, std::string>> closedWith(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool sendRaw(const std::string& text);  // false when the connection is gone
  // Sends the texts (each under 64 KiB) as frames written to the socket in one write, so they
  // arrive together.
  void sendTogether(const std::vector<std::string>& texts);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client connected to ws://127.0.0.1:port<target> that has had its "connected" event and has
// joined the channel (its "join" event received); null, with a test failure, otherwise.
std::unique_ptr<WsClient> joinedClient(int port, const std::string& target, const std::string& channel,
                                       const std::vector<std::string>& headers = {});

// The status line and body of a plain HTTP upgrade attempt that was refused.
std::string refusedUpgrade(int port, const std::string& target, const std::vector<std::string>& headers = {});

}  // namespace halyx::testing
