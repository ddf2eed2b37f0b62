// Test support: the fake chat-completion service on a free port, scripted per test.
#pragma once

#include <memory>
#include <string>

#include <boost/json/array.hpp>

#include "support/process.hpp"

namespace halyx::testing {

class FakeLLM : public ToolService {
 public:
  // Starts the service in dir; false, with the reason in failure(), when it does not serve.
  bool start(const std::string& binary, const std::filesystem::path& dir);
  // Replaces the script: {"reply","delay_ms","stall_ms","status","body"}.
  void script(const std::string& json) const;
  // Every completion request so far: {"path","authorization","body"} objects.
  boost::json::array requests() const;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
};

}  // namespace halyx::testing
