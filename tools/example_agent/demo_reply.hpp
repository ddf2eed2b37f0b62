// The reply the example agent gives without a model: a short Markdown text that shows what the
// chat page renders, in pieces of a few words.
#pragma once

#include <string>
#include <vector>

namespace halyx::agent {

// How much of the message the reply quotes: a line of the chat page.
inline constexpr size_t kQuotedBytes = 80;

std::vector<std::string> demoReply(const std::string& said);

}  // namespace halyx::agent
