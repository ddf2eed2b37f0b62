// The example agent's model: an OpenAI-compatible chat-completion service asked with
// "stream": true, its server-sent events turned into pieces of text. Blocking: run it on a worker.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halyx::agent {

struct Turn {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

struct ModelSettings {
  std::string endpoint;  // base URL, e.g. http://127.0.0.1:8080/v1 (or the full .../chat/completions)
  std::string apiKey;    // never written anywhere
  std::string model;
  bool configured() const { return !endpoint.empty() && !model.empty(); }
};

// Reads "data:" lines of an event stream fed in arbitrary pieces; each delta's text goes to `onText`.
class EventStreamReader {
 public:
  explicit EventStreamReader(std::function<void(std::string_view)> onText) : onText_(std::move(onText)) {}
  // False once the stream is malformed (a data line that is not a completion chunk).
  bool feed(std::string_view bytes);
  bool done() const { return done_; }  // "data: [DONE]" seen

 private:
  bool line(std::string_view l);
  std::function<void(std::string_view)> onText_;
  std::string pending_;
  bool done_ = false;
};

// Streams the model's answer to the conversation. `onText` gets the text as it arrives. The
// error is the one short sentence the person is shown ("The model service answered 401 Unauthorized").
Status streamAnswer(const ModelSettings& settings, const std::vector<Turn>& conversation, const std::atomic<bool>& cancelled,
                    const std::function<void(std::string_view)>& onText);

}  // namespace halyx::agent
