// Any bytes as a channel's YAML configuration file: reading it never crashes and lets no
// exception out; a file that does not read is refused with a "yaml: line N: ..." message, and
// one that reads names its channel and has every default filled in (the moderator's strategy,
// the model, the compression settings), with ${HALYX_FUZZ_KEY} in the three settings that take
// environment references replaced by its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "channel_config/channel_config.hpp"
#include "foundation/logger/log.hpp"

// Records are of no interest here.
namespace halyx::logger {
void logValues(std::string_view, std::span<const LogValue>) {}
}  // namespace halyx::logger

namespace {

using namespace halyx;

constexpr std::string_view kReference = "${HALYX_FUZZ_KEY}";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HALYX_FUZZ_KEY", "sk-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto cfg = channelcfg::parseConfig(content, "general");
  if (!cfg) {
    check(cfg.error().message().starts_with("yaml: line "));
    return 0;
  }
  check(cfg->id == "general" && cfg->name == "general");
  check(!cfg->moderator.strategy.empty() && !cfg->secretary.model.empty());
  check(cfg->secretary.compressionThreshold != 0 && cfg->secretary.keepRecentCount != 0);
  // A setting that is exactly the reference is replaced whatever else the file holds.
  for (const std::string* s : {&cfg->secretary.llmEndpoint, &cfg->secretary.llmAPIKey, &cfg->secretary.model})
    check(*s != kReference);
  return 0;
}
