// The real server with the agent keys key-a and key-b and no user service behind it, for tests
// that talk to it on the wire.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace halyx::testing {

class AgentServerTest : public ::testing::Test {
 protected:
  // More lines for halyx.yaml.
  virtual std::string extraConfig() const { return ""; }
  // Whether the server runs on one CPU, and so with one I/O thread.
  virtual bool oneCpu() const { return false; }
  void SetUp() override {
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nname: \"\"\nums: http://127.0.0.1:" +
                                std::to_string(freePort()) + "\napi_keys: [key-a, key-b]\n" + extraConfig());
    proc = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path(), oneCpu());
    ASSERT_TRUE(waitForPort(port)) << proc->err();
  }

  TempDir dir;
  int port = freePort();
  std::unique_ptr<Process> proc;
};

}  // namespace halyx::testing
