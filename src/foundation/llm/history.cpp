/*
 * Appends messages to an in-memory list and, once it holds more than 100, rebuilds it and cuts it
 * to the newest.
 */
#include "foundation/llm/history.hpp"

namespace halyx::llm {

void History::append(const std::vector<Message>& msgs) {
  messages_.insert(messages_.end(), msgs.begin(), msgs.end());
  // Up to the limit nothing is reordered, system messages included.
  if (messages_.size() <= kLimit) return;
  std::vector<Message> rebuilt;
  rebuilt.reserve(messages_.size());
  for (auto& m : messages_) {
    if (m.role != "system") {
      rebuilt.push_back(std::move(m));
    } else if (rebuilt.empty()) {
      rebuilt.push_back(std::move(m));
    } else {
      rebuilt.front() = std::move(m);
    }
  }
  if (rebuilt.size() > kLimit) {
    bool keepFirst = rebuilt.front().role == "system";
    // A leading system message takes one of the 100 places: of 103 messages, index 0 and the
    // newest 99, indices 4 to 102, stay.
    size_t keepNewest = keepFirst ? kLimit - 1 : kLimit;
    std::vector<Message> cut;
    cut.reserve(kLimit);
    if (keepFirst) cut.push_back(std::move(rebuilt.front()));
    for (size_t i = rebuilt.size() - keepNewest; i < rebuilt.size(); ++i) cut.push_back(std::move(rebuilt[i]));
    rebuilt = std::move(cut);
  }
  messages_ = std::move(rebuilt);
}

}  // namespace halyx::llm
