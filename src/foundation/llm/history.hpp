// The conversation an LLM client has had, kept in memory and bounded to 100 messages.
#pragma once

#include <vector>

#include "foundation/llm/message.hpp"

namespace halyx::llm {

class History {
 public:
  static constexpr size_t kLimit = 100;

  // Adds the messages at the end, then bounds the list: one system message (the latest) goes
  // first, and beyond the limit the oldest other messages are dropped.
  void append(const std::vector<Message>& msgs);
  std::vector<Message> load() const { return messages_; }

 private:
  std::vector<Message> messages_;
};

}  // namespace halyx::llm
