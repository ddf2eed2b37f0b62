// The real server with the dev user service behind it (users ann and bob, password "pw", both
// signed in), the agent key agent-key and recording on, for tests of what humans reach over HTTP
// and the wire: the session API, uploads and downloads, tokens.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace halyx::testing {

class HumanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ums.addUser(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "ann", "--name", "Ann \"<b>\" & co", "--password", "pw"}))
        << ums.failure();
    ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, dir.path(), {"--login", "bob", "--password", "pw"})) << ums.failure();
    dir.write("channels/default.yaml", "secretary:\n  enabled: true\n");
    dir.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                                "\napi_keys: [agent-key]\nname: \"\"\nchannel_config_dir: channels\n" + extraConfig());
    hub = std::make_unique<Process>(HALYX_BINARY, std::vector<std::string>{"-c", "halyx.yaml"}, dir.path());
    ASSERT_TRUE(waitForPort(port)) << hub->err();
    annToken = ums.signIn("ann", "pw");
    bobToken = ums.signIn("bob", "pw");
  }
  // More lines of the server's configuration, for tests that change a setting.
  virtual std::string extraConfig() const { return ""; }
  HttpReply get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return fetch(port, "GET", target, headers);
  }
  // A human's first chat message in its channel, answered by the agent; returns the session.
  std::string openSession(const std::string& token, const std::string& channel, const std::string& text) {
    auto agent = joinedClient(port, "/ws?api_key=agent-key", "lobby");
    auto human = joinedClient(port, "/ws", "general", {"Cookie: t=" + token});
    EXPECT_TRUE(agent && human);
    if (!agent || !human) return "";
    human->send(R"({"channel":")" + channel + R"(","payload":{"type":"chat","data":{"content":")" + text + R"("}}})");
    auto ack = human->receiveContaining("message_ack");
    EXPECT_TRUE(ack);
    if (!ack) return "";
    std::string session(boost::json::parse(*ack).at("session_id").as_string());
    agent->send(R"({"channel":")" + channel + R"(","session_id":")" + session +
                R"(","payload":{"type":"chat","data":{"content":"reply to )" + text + R"("}}})");
    // Both messages recorded.
    for (int i = 0; i < 250 && !recorded(channel, session, "reply to " + text); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return session;
  }
  bool recorded(const std::string& channel, const std::string& session, const std::string& text) {
    std::filesystem::path file = dir.path() / "data/messages" / channel / (session + ".json");
    return std::filesystem::exists(file) && readFile(file).find(text) != std::string::npos;
  }
  // The API's reply envelope (code, data, message).
  static boost::json::value envelope(const HttpReply& r) { return boost::json::parse(r.body); }
  // Files in data/uploads.
  size_t uploads() {
    auto d = dir.path() / "data/uploads";
    return std::filesystem::exists(d) ? static_cast<size_t>(std::distance(std::filesystem::directory_iterator(d),
                                                                          std::filesystem::directory_iterator()))
                                      : 0;
  }
  static std::string multipart(const std::string& field, const std::string& filename, const std::string& data) {
    return "--B0und\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--B0und--\r\n";
  }
  HttpReply upload(const std::string& filename, const std::string& data, const std::string& field = "file") {
    return fetch(port, "POST", "/api/files/upload", {"Content-Type: multipart/form-data; boundary=B0und"},
                 multipart(field, filename, data));
  }

  TempDir dir;
  DevUserService ums;
  int port = freePort();
  std::unique_ptr<Process> hub;
  std::string annToken, bobToken;
};

}  // namespace halyx::testing
