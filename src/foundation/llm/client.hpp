// A client of an OpenAI-compatible chat-completion service. It remembers the conversation it
// has had, so each request carries the earlier prompts and replies. Calls block: run them on
// the blocking pool. One request is in flight per client at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "foundation/llm/history.hpp"
#include "foundation/llm/message.hpp"

namespace halyx::llm {

using Clock = std::chrono::steady_clock;

// What bounds a call: every request it sends must end by the deadline.
struct Context {
  Clock::time_point deadline;
  const std::atomic<bool>* cancelled = nullptr;  // set to stop the call early
  static Context withTimeout(Clock::duration d, const std::atomic<bool>* cancelled = nullptr) {
    return {Clock::now() + d, cancelled};
  }
};

struct Usage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t totalTokens = 0;
};

struct Response {
  std::string id;
  int64_t created = 0;
  std::string model;
  std::string finishReason;
  Usage usage;
};

struct Reply {
  Message message;
  Response response;
};

struct ClientOptions {
  // A reply body that sends nothing for this long fails the request.
  std::chrono::milliseconds idleTime{std::chrono::seconds(60)};
  int64_t maxTokens = 4096;
  int maxCalls = 0;  // exchanges per Emit; 0 or less means 25
};

class Client {
 public:
  // Fails with "api key cannot be empty" or "base url cannot be empty".
  static Result<std::unique_ptr<Client>> New(const std::string& apiKey, const std::string& endpoint,
                                             ClientOptions opts = {});

  void SetModel(const std::string& model, const std::string& reasoning = "");
  // Sends the message with the conversation so far and returns the service's reply. Tool calls
  // are answered as unknown tools for up to the exchange limit.
  Result<Reply> Emit(const Context& ctx, Message msg);

  const std::string& url() const { return baseURL_; }
  std::vector<Message> history() const;

 private:
  Client(std::string apiKey, std::string url, ClientOptions opts);
  // One request and its reply; `fresh` holds the messages this exchange adds to the history.
  Result<Reply> emit(const Context& ctx, std::vector<Message> fresh);

  std::string apiKey_;
  std::string baseURL_;
  ClientOptions opts_;
  std::string model_;
  std::string reasoning_;
  History history_;
  mutable std::mutex mu_;
};

// The request URL for an endpoint: unchanged when it already ends with "/chat/completions".
std::string requestURL(const std::string& endpoint);
// The message texts with any leading "[<RFC 3339 time>] " prefixes replaced by one of the
// message's own time in local time.
Message withTimestamp(const Message& m);
// The request body: keys in byte order, then a line feed.
std::string encodeRequest(const std::vector<Message>& conversation, const std::string& model, int64_t maxTokens,
                          const std::string& reasoning);
// Reads a reply body; fails on bad JSON, an invalid message and with "empty choice".
Result<Reply> decodeReply(std::string_view body);

}  // namespace halyx::llm
