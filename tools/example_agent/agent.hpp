// One connection of the example agent to the hub: it joins, answers every human chat message in
// that person's session (from the model when one is configured, else with the demo reply), and
// ends a reply at once on a stop request. Replies to different sessions run independently.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "model.hpp"

namespace halyx::agent {

struct Options {
  std::string host = "127.0.0.1";
  int port = 6283;
  std::string key = "dev_demo_agentkey";  // never written anywhere
  std::string channel = "lobby";
  ModelSettings model;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(boost::asio::any_io_executor ex, const Options& options, boost::asio::thread_pool& workers);

  // Connects and serves until the connection ends; returns why it ended, for the one line the
  // person running the agent sees ("hub closed the connection").
  boost::asio::awaitable<std::string> run();
  // Ends the connection (Ctrl-C): replies under way are abandoned.
  void close();
  bool wasConnected() const { return connected_; }

 private:
  // One reply under way, shared with the worker that produces it.
  struct Reply {
    std::string channel, session, to;
    std::atomic<bool> cancelled{false};
    bool finished = false;  // on the connection's executor only
    int index = 0;
    std::string sent;
  };

  void handle(const boost::json::object& m);
  void answer(std::string channel, std::string session, std::string to, std::string said);
  void answerWithModel(std::shared_ptr<Reply> reply, std::string said);
  static boost::asio::awaitable<void> answerWithDemo(std::shared_ptr<Agent> self, std::shared_ptr<Reply> reply, std::string said);
  // From the worker: a piece of text, or the end (with the error to show, if any).
  void piece(const std::shared_ptr<Reply>& reply, const std::string& text, const char* status = "reply");
  void finish(const std::shared_ptr<Reply>& reply, const std::string& errorText = "");
  std::vector<Turn> conversation(const std::string& channel, const std::string& session, const std::string& said);
  std::string chat(const Reply& r, const std::string& content, const char* status, int index);
  void send(std::string text);
  static boost::asio::awaitable<void> writer(std::shared_ptr<Agent> self);

  boost::asio::any_io_executor ex_;
  Options options_;
  boost::asio::thread_pool& workers_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::steady_timer wake_;
  std::deque<std::string> outbox_;
  std::map<std::string, std::shared_ptr<Reply>> replies_;  // by session
  std::string self_;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace halyx::agent
