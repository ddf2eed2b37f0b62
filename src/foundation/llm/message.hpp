// One conversation turn in the form chat-completion services use; stored in session files and
// sent to the LLM service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/error.hpp"
#include "platform/json_writer.hpp"

namespace halyx::llm {

struct ImageURL {
  std::string url;
  bool operator==(const ImageURL&) const = default;
};

struct ContentPart {
  std::string type;  // "text" or "image_url"
  std::string text;
  ImageURL image;

  static ContentPart textPart(std::string t) { return {"text", std::move(t), {}}; }
  bool operator==(const ContentPart&) const = default;
};

struct ToolFunction {
  std::string name;
  std::string arguments;  // a JSON document in a string, as the service sends it
  bool operator==(const ToolFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string reasoning;
  std::vector<ContentPart> content;
  std::vector<ToolCall> toolCalls;
  std::string toolCallID;
  std::string model;
  int64_t unixSecs = 0;

  // A message with one text part.
  static Message text(std::string role, std::string body, int64_t unixSecs = 0);
  // The text parts joined, which is the whole body of every message the server builds.
  std::string textContent() const;
  bool operator==(const Message&) const = default;
};

// Writes the message as one JSON object, keys in byte order.
void writeMessage(json::Writer& w, const Message& m);
std::string encodeMessage(const Message& m, json::Layout layout = json::Layout::Compact);

Result<Message> readMessage(const boost::json::value& v);
Result<ContentPart> readContentPart(const boost::json::value& v);

}  // namespace halyx::llm
