// Summarises the older part of a session through a chat-completion service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channel_config/channel_config.hpp"
#include "core/error.hpp"
#include "foundation/llm/client.hpp"
#include "protocol/envelope.hpp"

namespace halyx::secretary {

using Config = channelcfg::SecretaryConfig;

// The summarising prompt used when a channel has none of its own; %s takes the conversation.
extern const char* const kDefaultCompressionPrompt;

class Compressor {
 public:
  // Fails with "failed to create LLM client: ..." when the key or endpoint is empty.
  static Result<std::unique_ptr<Compressor>> New(const Config& cfg, llm::ClientOptions opts = {});

  // The summary of the envelopes' "role: content" lines; an empty list gives "" without a call.
  Result<std::string> Compress(const llm::Context& ctx, const std::vector<protocol::EnvelopeMessage>& envelopes);
  Result<std::string> CompressWithTimeout(const std::vector<protocol::EnvelopeMessage>& envelopes,
                                          std::chrono::milliseconds timeout,
                                          const std::atomic<bool>* cancelled = nullptr);

  const Config& config() const { return config_; }
  llm::Client& client() { return *client_; }

 private:
  Compressor(std::unique_ptr<llm::Client> client, Config cfg) : client_(std::move(client)), config_(std::move(cfg)) {}
  std::unique_ptr<llm::Client> client_;
  Config config_;
};

// One "role: content\n" line per envelope whose data is an object.
std::string buildConversationText(const std::vector<protocol::EnvelopeMessage>& envelopes);

}  // namespace halyx::secretary
