/*
 * Turns a session's envelopes into a plain transcript, sets it into a prompt template and asks a
 * chat model for the summary. New makes the client first, so a Compressor exists only once its
 * client does. Compress does the work in one request; CompressWithTimeout just gives it a context
 * with a time limit. Failures come back in the Result with a prefix naming the step.
 */
#include "secretary/compressor.hpp"

#include "core/format.hpp"
#include "foundation/logger/log.hpp"

namespace halyx::secretary {

const char* const kDefaultCompressionPrompt =
    "你是一个对话摘要助手。请根据以下对话历史，生成一个简洁但全面的摘要。\n"
    "摘要应该保留关键信息、决策和上下文，以便后续的对话可以继续。\n\n"
    "对话历史：\n%s\n\n"
    "请生成摘要（控制在500字以内）：";

namespace {

// A member as "%s" shows it: the text of a string, the JSON form of anything else.
std::string memberText(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A missing member gives the text Go's fmt prints for nil under %s, so data holding only the
  // content "hi" becomes the line "%!s(<nil>): hi".
  if (it == o.end()) return "%!s(<nil>)";
  if (it->value().is_string()) return std::string(it->value().get_string());
  json::Writer w;
  w.value(it->value());
  return w.take();
}

}  // namespace

std::string buildConversationText(const std::vector<protocol::EnvelopeMessage>& envelopes) {
  std::string out;
  for (const auto& e : envelopes) {
    const auto* data = e.payload.data.if_object();
    if (!data) continue;
    out += memberText(*data, "role");
    out += ": ";
    out += memberText(*data, "content");
    out += '\n';
  }
  return out;
}

Result<std::unique_ptr<Compressor>> Compressor::New(const Config& cfg, llm::ClientOptions opts) {
  auto client = llm::Client::New(cfg.llmAPIKey, cfg.llmEndpoint, opts);
  if (!client) return fail(errorf("failed to create LLM client: %w", client.error()));
  (*client)->SetModel(cfg.model);
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<Compressor>(new Compressor(std::move(*client), cfg));
}

Result<std::string> Compressor::Compress(const llm::Context& ctx,
                                         const std::vector<protocol::EnvelopeMessage>& envelopes) {
  if (envelopes.empty()) return std::string();
  std::string conversation = buildConversationText(envelopes);
  // A channel's own template needs a %s as well, or the conversation has no place in it. The
  // conversation is an argument, so percent signs inside it are not read as format.
  std::string prompt = sprintf(config_.compressionPrompt.empty() ? std::string_view(kDefaultCompressionPrompt)
                                                                 : std::string_view(config_.compressionPrompt),
                               conversation);
  auto reply = client_->Emit(ctx, llm::Message::text("user", prompt));
  if (!reply) return fail(errorf("LLM call failed: %w", reply.error()));
  std::string summary;
  // Parts of another type are passed over, so a reply without text gives an empty summary and no
  // error.
  for (const auto& part : reply->message.content)
    if (part.type == "text") summary += part.text;
  Log("Compressor: generated summary with {{l}} characters", "l", summary.size());
  return summary;
}

Result<std::string> Compressor::CompressWithTimeout(const std::vector<protocol::EnvelopeMessage>& envelopes,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* cancelled) {
  return Compress(llm::Context::withTimeout(timeout, cancelled), envelopes);
}

}  // namespace halyx::secretary
