/*
 * Builds a fixed Markdown text headed by a quote of the message, then splits it into pieces that
 * join back into exactly that text.
 */
#include "demo_reply.hpp"

#include "core/text_forms.hpp"

namespace halyx::agent {

// A message of exactly kQuotedBytes bytes is still quoted whole, without the ellipsis.
std::vector<std::string> demoReply(const std::string& said) {
  // At most kQuotedBytes of what was said, cut between characters.
  std::string quoted = said.size() > kQuotedBytes ? std::string(text::utf8Prefix(said, kQuotedBytes)) + "…" : said;
  std::string text =
      "You said: *" + quoted + "*\n\n"
      "I am the **example agent** that comes with halyx. Without a model behind me I answer every "
      "message with this demo, streamed a few words at a time:\n\n"
      "- replies arrive piece by piece and are rendered as Markdown;\n"
      "- `inline code`, **bold** and lists work;\n"
      "- a stop request ends the reply at once.\n\n"
      "To answer with a real model, start me with `--llm-endpoint`, `--llm-key` and `--model`:\n\n"
      "```sh\n"
      "halyx-example-agent --llm-endpoint http://127.0.0.1:8080/v1 --llm-key KEY --model NAME\n"
      "```\n";
  std::vector<std::string> pieces;
  size_t start = 0;
  int words = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Cuts after every third space, which stays with its piece; newlines are not counted. For "hi"
    // the third space follows "I", so the first piece ends with "I ".
    if (text[i] == ' ' && ++words % 3 == 0) {
      pieces.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace halyx::agent
